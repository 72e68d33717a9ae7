/*
 * Keeps a sampled displacement field and evaluates it in two ways, by trilinear interpolation on
 * the CPU and by a texture lookup in GLSL. The constructor allocates the field, createFrom fills
 * it from another deformation, and both evaluations read that one image. On the shader side,
 * includeCode declares two uniforms and setIncludeArguments fills them under the same prefix, so
 * the two must change together.
 */
#include "host/gl/GlDenseDeformation.h"

#include "host/gl/Program.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>

namespace Ostrelan
{
	GlDenseDeformation::GlDenseDeformation(const ImageDescriptorWorld& grid)
	{
		ImageDescriptor d(PixelType::Float, grid.width, grid.height, grid.slices, 3);
		d.spacing = grid.spacing;
		d.isMetric = grid.isMetric;
		m_field = std::make_unique<SharedImage>(std::shared_ptr<MemImage>(std::make_shared<TypedImage<float>>(d)));
		m_field->setMatrixToWorld(grid.matrixToWorld());
	}

	// Defined here because the header only declares SharedImage, and destroying the unique_ptr
	// needs the complete type.
	GlDenseDeformation::~GlDenseDeformation() = default;

	std::unique_ptr<GlDenseDeformation> GlDenseDeformation::createFrom(const Deformation& deformation,
		const SharedImage& image, const ImageDescriptorWorld* grid)
	{
		const ImageDescriptorWorld g = grid ? *grid : image.descriptorWorld();
		auto result = std::make_unique<GlDenseDeformation>(g);
		// The cast is unchecked: it relies on the constructor having made a TypedImage<float>.
		auto* field = static_cast<TypedImage<float>*>(result->m_field->mem());
		for (int z = 0; z < g.slices; ++z)
			for (int y = 0; y < g.height; ++y)
				for (int x = 0; x < g.width; ++x)
				{
					const Eigen::Vector3d u = deformation.displacement(g.pixelToWorld(Eigen::Vector3d(x, y, z)));
					for (int c = 0; c < 3; ++c)
						field->at(x, y, z, c) = float(u[c]);
				}
		// The loop wrote straight into the memory image, so the shared image must be told that its
		// CPU copy is now the newer one.
		result->m_field->setDirtyMem();
		return result;
	}

	Eigen::Vector3d GlDenseDeformation::displacement(const Eigen::Vector3d& point) const
	{
		const auto mem = std::dynamic_pointer_cast<TypedImage<float>>(m_field->sharedMem());
		if (!mem || mem->size() == 0)
			return Eigen::Vector3d::Zero();
		const Eigen::Vector3d p = m_field->worldToPixel(point);
		const Eigen::Vector3i dims = mem->dimensions();
		int i0[3], i1[3];
		double f[3];
		for (int a = 0; a < 3; ++a)
		{
			// A NaN or infinite coordinate becomes 0, since clamp would pass NaN on and converting
			// that to int is undefined. Others are held to the grid: with width 4, 3.7 becomes 3,
			// both neighbours are 3 and the fraction is 0.
			const double c = std::clamp(std::isfinite(p[a]) ? p[a] : 0.0, 0.0, double(dims[a] - 1));
			i0[a] = int(std::floor(c));
			i1[a] = std::min(i0[a] + 1, dims[a] - 1);
			f[a] = c - i0[a];
		}
		Eigen::Vector3d u = Eigen::Vector3d::Zero();
		for (int corner = 0; corner < 8; ++corner)
		{
			// Bits 0, 1 and 2 of corner select the upper neighbour in x, y and z. At x = 2.25,
			// neighbours 2 and 3 weigh 0.75 and 0.25.
			const int x = corner & 1 ? i1[0] : i0[0], y = corner & 2 ? i1[1] : i0[1], z = corner & 4 ? i1[2] : i0[2];
			const double w = (corner & 1 ? f[0] : 1 - f[0]) * (corner & 2 ? f[1] : 1 - f[1]) * (corner & 4 ? f[2] : 1 - f[2]);
			if (w == 0.0)
				continue;
			for (int c = 0; c < 3; ++c)
				u[c] += w * mem->at(x, y, z, c);
		}
		return u;
	}

	std::vector<const SharedImage*> GlDenseDeformation::supportingImages() const
	{
		return {m_field.get()};
	}

	std::string GlDenseDeformation::includeKey() const
	{
		// The key separates the two texts includeCode can produce, which differ in sampler type
		// and coordinate.
		return m_field->dimension() == 3 ? "GlDenseDeformation3D" : "GlDenseDeformation2D";
	}

	std::string GlDenseDeformation::includeCode(const std::string& prefix) const
	{
		const bool is3D = m_field->dimension() == 3;
		const std::string p = prefix;
		return std::string("uniform ") + (is3D ? "sampler3D " : "sampler2D ") + p + "_field;\n" +
			"uniform mat4 " + p + "_worldToTexture;\n" +
			"vec3 " + p + "_displacement(vec3 world)\n{\n\tvec3 t = (" + p + "_worldToTexture * vec4(world, 1.0)).xyz;\n" +
			"\treturn texture(" + p + "_field, " + (is3D ? "t" : "t.xy") + ").xyz;\n}\n" +
			"vec3 " + p + "_displace(vec3 world) { return world + " + p + "_displacement(world); }\n";
	}

	int GlDenseDeformation::setIncludeArguments(GL::Program& program, const std::string& prefix) const
	{
		if (!GL::hasCurrentContext())
			return 0;
		GlImage* field = m_field->gl();
		if (!field)
			return 0;
		field->setMagFilter(0x2601); // linear between grid points
		field->setMinFilter(0x2601);
		field->setWrap(0x812F);      // nearest edge value beyond the grid
		program.setArgument(prefix + "_field", *field);
		program.setArgument(prefix + "_worldToTexture", m_field->worldToTextureMatrix());
		return 2;
	}
}
