/*
 * Maps pixel indices to world, image, texture or pixel coordinates, for CPU reads and for shaders.
 * The constructor computes one affine map per image; on the GPU the same maps are uploaded as
 * uniforms and applied in a generated vec3 variable. Names must be assigned by tagAndAssignNames
 * before definitions are written or arguments set, because those steps use the stored identifier
 * and do nothing unless the node owns its name.
 */
#include "host/imagemath/Coordinates.h"

#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/LeafGl.h"

#include <Eigen/LU>

#include <algorithm>
#include <typeindex>

namespace Ostrelan::ImageMath
{
	namespace internal
	{
		namespace
		{
			/// Pixel index to coordinates of the type, as one affine map.
			Eigen::Matrix4d pixelMap(const ImageDescriptor& d, const Eigen::Matrix4d& imageToWorld, CoordinateType type)
			{
				Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
				// At least 1 per axis, so an empty dimension cannot divide by zero below;
				// setArguments clamps the uploaded sizes the same way.
				const Eigen::Vector3d size(std::max(d.width, 1), std::max(d.height, 1), std::max(d.slices, 1));
				switch (type)
				{
					case CoordinateType::Pixel: break;
					case CoordinateType::Texture:
						for (int a = 0; a < 3; ++a)
						{
							// Maps to pixel centres: with width 4, index 0 gives 0.125 and index 3
							// gives 0.875.
							m(a, a) = 1.0 / size[a];
							m(a, 3) = 0.5 / size[a];
						}
						break;
					default:
						// Image coordinates in mm, centred on the middle of the grid.
						for (int a = 0; a < 3; ++a)
						{
							m(a, a) = d.spacing[a];
							// With 5 pixels of spacing 2 the offset is -4, so indices 0, 2 and 4
							// land at -4, 0 and 4 mm.
							m(a, 3) = -0.5 * (size[a] - 1.0) * d.spacing[a];
						}
						// Every type other than image, texture and pixel reads world coordinates.
						if (type != CoordinateType::Image)
							m = imageToWorld * m;
						break;
				}
				return m;
			}

			// Empty type whose type_index is the counter key for coordinates names.
			struct CoordinatesCounterTag
			{
			};
		}

		CoordinatesImpl::CoordinatesImpl(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> imageToWorld, CoordinateType type)
			: m_descriptors(std::move(descriptors))
			, m_imageToWorld(std::move(imageToWorld))
			, m_type(type)
		{
			// Missing matrices become identity and surplus ones are dropped, so the loop can index
			// both vectors alike.
			m_imageToWorld.resize(m_descriptors.size(), Eigen::Matrix4d::Identity());
			for (size_t i = 0; i < m_descriptors.size(); ++i)
				m_maps.push_back(pixelMap(m_descriptors[i], m_imageToWorld[i], m_type));
		}

		std::string CoordinatesGl::evalString(bool tag) const
		{
			if (tag)
				tagAndAssignNamesHelper(*this, "");
			return m_identifier;
		}

		void CoordinatesGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const
		{
			m_prefix = prefix;
			// Keyed by the node's address: a second visit with the same tag map keeps the first
			// name, while a copy of the node gets its own.
			const TaggingIndex key(static_cast<const void*>(this));
			const auto it = tags.find(key);
			if (it != tags.end())
				return;
			m_owner = true;
			int& n = counters[std::type_index(typeid(CoordinatesCounterTag))];
			m_identifier = prefix + "coordinates" + std::to_string(n);
			++n;
			// The map holds a pointer to the member, so the node must stay in place while the map
			// is in use.
			tags[key] = &m_identifier;
		}

		void CoordinatesGl::getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string&) const
		{
			if (!m_owner)
				return;
			// One entry for a single image, else one per pass index. The variable's clamp and
			// setArguments derive the same count and must stay in step: a set of 3 frames with
			// indices {0, 2} declares arrays of 2.
			const size_t k = std::max<size_t>(1, state().descriptors().size() > 1 ? indices.size() : 1);
			out += "uniform mat4 " + m_identifier + "_map[" + std::to_string(k) + "];\n";
			out += "uniform vec3 " + m_identifier + "_size[" + std::to_string(k) + "];\n";
		}

		void CoordinatesGl::getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string&) const
		{
			if (!m_owner)
				return;
			const size_t k = std::max<size_t>(1, state().descriptors().size() > 1 ? indices.size() : 1);
			const std::string i = "clamp(index, 0, " + std::to_string(k - 1) + ")";
			// floor recovers the integer index from a texel centre: 0.625 * 4 = 2.5 gives pixel 2.
			out += "vec3 " + m_identifier + " = (" + m_identifier + "_map[" + i + "] * vec4(floor(texCoord * " + m_identifier + "_size[" + i +
				   "]), 1.0)).xyz;\n";
		}

		int CoordinatesGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
		{
			if (!m_owner)
				return 0;
			const CoordinatesImpl& s = state();
			const size_t n = s.descriptors().size();
			if (n == 0)
				return 0;
			const size_t k = n > 1 ? std::max<size_t>(1, indices.size()) : 1;
			std::vector<Eigen::Matrix4f> maps;
			std::vector<Eigen::Vector3f> sizes;
			for (size_t j = 0; j < k; ++j)
			{
				size_t frame = n == 1 ? 0 : (j < indices.size() ? size_t(std::max(indices[j], 0)) : 0);
				// Out-of-range indices are clamped: with 3 frames, {5, -1} reads frames 2 and 0.
				frame = std::min(frame, n - 1);
				const ImageDescriptor& d = s.descriptors()[frame];
				maps.push_back(s.pixelMaps()[frame].cast<float>());
				sizes.emplace_back(float(std::max(d.width, 1)), float(std::max(d.height, 1)), float(std::max(d.slices, 1)));
			}
			const std::string name = bindingName(m_identifier, m_prefix, prefix);
			setMatrixArrayUniform(program, name + "_map", maps);
			setVec3ArrayUniform(program, name + "_size", sizes);
			return 2;
		}
	}

	Coordinates<const SharedImageSet> makeCoordinates(const SharedImageSet& set, CoordinateType type)
	{
		std::vector<ImageDescriptor> descriptors;
		std::vector<Eigen::Matrix4d> toWorld;
		for (int i = 0; i < set.size(); ++i)
		{
			const SharedImage* image = set.get(i);
			descriptors.push_back(image->descriptor());
			// The leaf expects image to world, hence the inverse; the matrix must be invertible.
			toWorld.push_back(image->matrix().inverse());
		}
		return Coordinates<const SharedImageSet>(std::move(descriptors), std::move(toWorld), type);
	}

	Coordinates<const SharedImage> makeCoordinates(const SharedImage& image, CoordinateType type)
	{
		return Coordinates<const SharedImage>({image.descriptor()}, {image.matrix().inverse()}, type);
	}
}
