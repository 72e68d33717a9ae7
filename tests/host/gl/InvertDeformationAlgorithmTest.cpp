/*
 * Inverts an affine deformation, whose exact inverse is known, and compares the resulting
 * displacement field with it in world coordinates. The same affine deformation is then sampled
 * into a dense GPU field, and a shader that includes this field must move each voxel as the CPU
 * does. Both paths take their grid from one small rotated volume, so a mix-up of voxel and world
 * axes changes the results.
 */
#include "host/gl/GlDenseDeformation.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/InvertDeformationAlgorithm.h"
#include "host/gl/ProgramCache.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/ImageDescriptorWorld.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

using namespace Ostrelan;

namespace
{
	/// u(x) = A x + b: the deformed position is (I + A) x + b, whose inverse is known in closed form.
	class AffineDeformation : public Deformation
	{
	public:
		AffineDeformation(const Eigen::Matrix3d& a, const Eigen::Vector3d& b)
			: m_a(a)
			, m_b(b)
		{
		}
		Eigen::Vector3d displacement(const Eigen::Vector3d& x) const override { return m_a * x + m_b; }
		using Deformation::displacement;

		// Solves (I + A) y + b = x for y and returns y - x, the step from the deformed position
		// back to its origin. I + A must be invertible, which holds for the small entries of the
		// sample matrix.
		Eigen::Vector3d inverseDisplacement(const Eigen::Vector3d& x) const
		{
			return (Eigen::Matrix3d::Identity() + m_a).inverse() * (x - m_b) - x;
		}

	private:
		Eigen::Matrix3d m_a;
		Eigen::Vector3d m_b;
	};

	std::unique_ptr<SharedImageSet> volumeSet()
	{
		ImageDescriptor d(PixelType::Float, 6, 5, 4, 1);
		// Different spacings and sizes per axis make swapped axes visible.
		d.setSpacing(Eigen::Vector3d(1.5, 2.0, 2.5), true);
		auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::make_shared<TypedImage<float>>(d)));
		// The rotation about z is applied first, then the translation, so the volume turns about
		// its own origin before it is moved.
		Eigen::Affine3d placement = Eigen::Translation3d(4.0, -3.0, 10.0) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ());
		image->setMatrixToWorld(placement.matrix());
		return std::make_unique<SharedImageSet>(image);
	}

	const AffineDeformation& sampleDeformation()
	{
		// Static, so the pointers handed to the algorithm stay valid for the whole run. The matrix
		// is filled row by row.
		static const AffineDeformation def(
			(Eigen::Matrix3d() << 0.05, -0.02, 0.01, 0.03, -0.04, 0.0, 0.0, 0.02, 0.06).finished(), Eigen::Vector3d(1.0, -2.0, 0.5));
		return def;
	}
}

TEST(InvertDeformationAlgorithm, InvertsOnTheGridOfTheSet)
{
	auto set = volumeSet();
	const AffineDeformation& def = sampleDeformation();
	// The set has no deformation of its own here; it supplies the grid, and the pointer supplies
	// what is inverted.
	InvertDeformationAlgorithm algorithm(*set, &def);
	EXPECT_EQ(algorithm.p_iterations.value(), 10);
	EXPECT_EQ(algorithm.status(), Algorithm::Unknown);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto inverse = algorithm.inverseDeformation();
	ASSERT_TRUE(inverse);
	const ImageDescriptorWorld grid = set->get(-1)->descriptorWorld();
	EXPECT_EQ(inverse->displacementField().dimensions(), grid.dimensions());
	EXPECT_EQ(inverse->displacementField().descriptor().channels, 3);
	// Two opposite corners of the 6 x 5 x 4 grid and one voxel inside it.
	for (const Eigen::Vector3d& pixel : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(5, 4, 3), Eigen::Vector3d(2, 3, 1)})
	{
		const Eigen::Vector3d x = grid.pixelToWorld(pixel);
		// isApprox is relative to the smaller norm, so it suits these displacements but would fail
		// for values near zero.
		EXPECT_TRUE(inverse->displacement(x).isApprox(def.inverseDisplacement(x), 1e-5))
			<< inverse->displacement(x).transpose() << " / " << def.inverseDisplacement(x).transpose();
		// Deforming the inverse image of x gives x back.
		EXPECT_TRUE(def.displacePoint(inverse->displacePoint(x)).isApprox(x, 1e-5));
	}
	// Between grid points the field is interpolated; the affine inverse is linear, so it stays exact.
	const Eigen::Vector3d between = grid.pixelToWorld(Eigen::Vector3d(2.5, 1.25, 0.5));
	EXPECT_TRUE(inverse->displacement(between).isApprox(def.inverseDisplacement(between), 1e-5));
}

TEST(InvertDeformationAlgorithm, UsesTheSetsDeformationAndFailsWithoutOne)
{
	auto set = volumeSet();
	InvertDeformationAlgorithm none(*set);
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::InvalidInput);
	EXPECT_FALSE(none.inverseDeformation());

	// The set gets its own copy, and the algorithm is built without a pointer, so the deformation
	// has to come from the set.
	set->setDeformation(std::make_shared<AffineDeformation>(sampleDeformation()));
	InvertDeformationAlgorithm fromSet(*set);
	// More than the default 10 iterations, to meet the tighter tolerance of 1e-6 below.
	fromSet.p_iterations = 30;
	fromSet.compute();
	ASSERT_EQ(fromSet.status(), Algorithm::Success);
	const Eigen::Vector3d x = set->get(-1)->descriptorWorld().pixelToWorld(Eigen::Vector3d(1, 2, 3));
	EXPECT_TRUE(fromSet.inverseDeformation()->displacement(x).isApprox(sampleDeformation().inverseDisplacement(x), 1e-6));

	// A valid deformation is not enough: without an image there is no grid to invert on.
	SharedImageSet empty;
	InvertDeformationAlgorithm onEmpty(empty, &sampleDeformation());
	onEmpty.compute();
	EXPECT_EQ(onEmpty.status(), Algorithm::InvalidInput);
}

// The include gives shaders the same displacement as the CPU, at the world position of each voxel.
TEST(GlDenseDeformation, IncludeDisplacesLikeTheCpu)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	auto set = volumeSet();
	auto dense = GlDenseDeformation::createFrom(sampleDeformation(), *set->get(-1));
	// If the include is not active the shader writes zeros, which lie far from the expected
	// positions, so the comparison fails instead of the compilation.
	const char* shader = R"(
in vec3 texCoord;
out vec4 fragColor;
uniform mat4 textureToWorld;
void main()
{
	vec3 world = (textureToWorld * vec4(texCoord, 1.0)).xyz;
#ifdef INCLUDE_deformIn
	fragColor = vec4(deformIn_displace(world), 1.0);
#else
	fragColor = vec4(0.0);
#endif
}
)";
	GL::ProgramCache cache(GL::ImageProgram::fromSource(shader));
	// The name must match the macro and function prefix in the shader text and the name passed to
	// setIncludeArguments.
	auto include = dense->createMultiInclude("deformIn");
	auto* program = static_cast<GL::ImageProgram*>(
		cache.getProgram(std::vector<const GL::MultiAbstractInclude*>{include.get()}, ""));
	// Four channels hold the shader's vec4; only the first three, the position, are compared.
	GlImage target(ImageDescriptor(PixelType::Float, 6, 5, 4, 4));
	program->enable();
	program->setArgument("textureToWorld", set->get(-1)->textureToWorldMatrix());
	EXPECT_EQ(include->setIncludeArguments(*program, *set->get(-1), "deformIn"), 2);
	ASSERT_TRUE(program->compute(target));
	program->unbindImages(true);
	program->disable();
	TypedImage<float> out(target.descriptor());
	ASSERT_TRUE(target.download(out));
	const ImageDescriptorWorld grid = set->get(-1)->descriptorWorld();
	for (int z = 0; z < 4; ++z)
		for (int y = 0; y < 5; ++y)
			for (int x = 0; x < 6; ++x)
			{
				// Integer voxel coordinates correspond to texel centres: x = 0 of 6 is drawn at
				// texture coordinate 0.5 / 6.
				const Eigen::Vector3d world = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
				// The shader function returns the moved position, not the displacement, hence
				// displacePoint.
				const Eigen::Vector3d want = sampleDeformation().displacePoint(world);
				const Eigen::Vector3d got(out.at(x, y, z, 0), out.at(x, y, z, 1), out.at(x, y, z, 2));
				EXPECT_LT((got - want).norm(), 1e-3) << x << ", " << y << ", " << z << ": " << got.transpose() << " / "
													  << want.transpose();
			}
}
