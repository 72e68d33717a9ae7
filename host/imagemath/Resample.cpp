/*
 * Supplies the descriptor of a resampled image and the GLSL side of the node. Naming has to come
 * first: tagAndAssignNames settles the identifier and whether this node owns it, and both the
 * declaration and the upload of the matrix uniform depend on that ownership. The shader text
 * passes the mapped coordinate to the source leaf's fetch function, using the matrix that
 * setArguments builds from the voxel map and the sizes of both grids.
 */
#include "host/imagemath/GlEvaluation.h"
#include "host/imagemath/LeafGl.h"
#include "host/imagemath/ResampleTpl.h"

#include "host/gl/Program.h"

#include <typeindex>

namespace Ostrelan::ImageMath::internal
{
	namespace
	{
		struct ResampleCounterTag
		{
		};
	}

	ImageDescriptor ResampleBase::imgDesc() const
	{
		const ExprInterface* s = sourceGl().exprInterface();
		const ImageDescriptor sd = s ? s->imgDesc() : ImageDescriptor();
		ImageDescriptor d = m_target;
		d.pixelType = sd.pixelType;
		d.channels = sd.channels;
		d.shift = sd.shift;
		d.scale = sd.scale;
		return d;
	}

	// A cross cast between two sibling bases: it works only when the complete object also derives
	// from ResampleBase, as ResampleTpl does, and throws std::bad_cast otherwise.
	const ResampleBase& ResampleGl::node() const { return dynamic_cast<const ResampleBase&>(*this); }

	std::vector<const GlExprInterface*> ResampleGl::children() const { return {&node().sourceGl()}; }

	std::vector<GlExprInterface*> ResampleGl::children()
	{
		return {&const_cast<ResampleBase&>(node()).sourceGl()};
	}

	std::string ResampleGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		static const char* swizzles[] = {".x", ".xy", ".xyz", ""};
		const std::string leaf = node().sourceGl().evalString(false);
		// The swizzle trims the fetched value to the node's type: size 2 takes entry 1, .xy, and
		// size 4 takes none.
		return leaf + "_fetch((" + m_identifier + "_m * vec4(texCoord, 1.0)).xyz, 0)" + swizzles[glslTypeSize(glslType()) - 1];
	}

	void ResampleGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		m_prefix = prefix;
		claimTaggedName(tags, counters, TaggingIndex(static_cast<const void*>(this)), std::type_index(typeid(ResampleCounterTag)), prefix,
						"resample", m_identifier, m_owner);
		CompositeGl::tagAndAssignNames(tags, counters, prefix);
	}

	void ResampleGl::getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		if (m_owner)
			out += "uniform mat4 " + m_identifier + "_m;\n";
		CompositeGl::getUniformDefinitionList(out, indices, prefix);
	}

	int ResampleGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
	{
		int n = CompositeGl::setArguments(program, indices, prefix);
		if (!m_owner)
			return n;
		// Texture coordinates of the target (pixel centres at (i + 0.5) / size) to source texture coordinates.
		const ResampleBase& r = node();
		const ImageDescriptor t = r.imgDesc();
		const ExprInterface* s = r.sourceGl().exprInterface();
		const ImageDescriptor sd = s ? s->imgDesc() : ImageDescriptor();
		Eigen::Matrix4d fromTexture = Eigen::Matrix4d::Identity(), toTexture = Eigen::Matrix4d::Identity();
		const Eigen::Vector3d tn(t.width, t.height, t.slices), sn(sd.width, sd.height, sd.slices);
		for (int k = 0; k < 3; ++k)
		{
			fromTexture(k, k) = tn[k];
			fromTexture(k, 3) = -0.5;
			toTexture(k, k) = sn[k] > 0 ? 1.0 / sn[k] : 0.0;
			toTexture(k, 3) = sn[k] > 0 ? 0.5 / sn[k] : 0.0;
		}
		// Applied right to left: texture coordinate to target voxel, to source voxel, to source
		// texture coordinate. With a target width of 4, a source width of 8 and x mapped to 2x +
		// 0.5, 0.375 becomes voxel 1, then 2.5, then 3 / 8 = 0.375.
		const Eigen::Matrix4d m = toTexture * r.targetToSource() * fromTexture;
		program.setArgument(bindingName(m_identifier, m_prefix, prefix) + "_m", Eigen::Matrix4f(m.cast<float>()));
		return n + 1;
	}
}
