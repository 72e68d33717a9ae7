/*
 * Checks distance volumes and inside/outside labels computed from triangle meshes, on the CPU and
 * on the GPU, against analytic cubes and spheres and against each other. A test builds a grid
 * around a mesh, wraps it as a reference set, runs an algorithm through distanceOn or labelsOn,
 * and walks the voxels with forEachVoxel, whose running index matches the flat vectors those
 * helpers return. Expected values are computed in mesh coordinates, so the same formulas also
 * serve a mesh that was moved in the world. Further tests cover the triangle hierarchy, a scratch
 * image shared by several calls, and refused input.
 */
#include "host/lib/DistanceVolumeAlgorithm.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mesh.h"
#include "host/lib/MeshToLabelMapAlgorithm.h"
#include "host/lib/MeshVoxelization.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TriangleBvh.h"
#include "host/lib/TypedImage.h"
#include "host/core/RandomGenerator.h"
#include "tests/host/lib/MeshTestUtils.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace Ostrelan;

namespace
{
	// Internal format passed to GlImage together with PixelType::UInt for the scratch images
	// below.
	constexpr unsigned kR32UI = 0x8236;

	/// Unsigned distance from p to the surface of the axis-aligned cube of half edge h about the origin, and
	/// whether p lies inside.
	double cubeDistance(const Eigen::Vector3d& p, double h)
	{
		// Per axis, how far p lies beyond the face; negative means within the slab. With h = 10, p
		// = (12, 13, 5) gives q = (2, 3, -5).
		const Eigen::Vector3d q = p.cwiseAbs() - Eigen::Vector3d::Constant(h);
		// One of the two terms is zero. Outside, the norm of the positive parts counts: (2, 3, 0)
		// gives about 3.606. Inside, all of q is negative and the largest entry is the nearest
		// face: p = (9, 0, 0) gives q = (-1, -10, -10) and distance 1.
		return q.cwiseMax(0.0).norm() + std::abs(std::min(q.maxCoeff(), 0.0));
	}
	// The comparison is strict, so a point exactly on a face counts as outside.
	bool insideCube(const Eigen::Vector3d& p, double h) { return p.cwiseAbs().maxCoeff() < h; }

	/// A float reference set on the grid.
	std::unique_ptr<SharedImageSet> gridSet(const ImageDescriptorWorld& grid)
	{
		auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(grid.descriptor())));
		// forEachVoxel takes its positions from the grid, so the image must carry the same matrix,
		// or the compared values would belong to different points.
		image->setMatrixToWorld(grid.matrixToWorld());
		auto set = std::make_unique<SharedImageSet>();
		set->add(image);
		return set;
	}

	std::vector<float> floats(const SharedImage& image)
	{
		// Any other pixel type, or no pixels at all, gives an empty vector; callers compare sizes
		// before they index.
		const auto* typed = dynamic_cast<const TypedImage<float>*>(image.mem());
		return typed ? std::vector<float>(typed->pointer(), typed->pointer() + typed->size()) : std::vector<float>();
	}

	std::vector<uint8_t> bytes(const SharedImage& image)
	{
		const auto* typed = dynamic_cast<const TypedImage<uint8_t>*>(image.mem());
		return typed ? std::vector<uint8_t>(typed->pointer(), typed->pointer() + typed->size()) : std::vector<uint8_t>();
	}

	/// Calls f(index, point in mesh coordinates) for every voxel of the grid.
	template <typename F>
	void forEachVoxel(const ImageDescriptorWorld& grid, const Mesh& mesh, F&& f)
	{
		// Chains voxel index to world and world to mesh coordinates, which cancels the pose of the
		// mesh.
		const Eigen::Matrix4d toMesh = mesh.matrixFromWorld() * grid.pixelToWorldMatrix();
		size_t i = 0;
		// x runs fastest, then y, then z, so i equals x + width * (y + height * z). On a grid 4
		// wide and 3 high, voxel (1, 2, 1) has index 21.
		for (int z = 0; z < grid.slices; ++z)
			for (int y = 0; y < grid.height; ++y)
				for (int x = 0; x < grid.width; ++x, ++i)
					f(i, Eigen::Vector3d((toMesh * Eigen::Vector4d(x, y, z, 1.0)).hnormalized()));
	}

	/// Distance volume on the reference's grid through the algorithm (CPU or GPU form).
	std::vector<float> distanceOn(const Mesh& mesh, const SharedImageSet& reference, bool gpu, bool isSigned = false)
	{
		DistanceVolumeAlgorithm a(&mesh, &reference);
		a.p_useGPU = gpu;
		a.p_signedDistance = isSigned;
		a.compute();
		EXPECT_EQ(a.status(), Algorithm::Success);
		auto out = a.takeOutput().extractFirstImage();
		// EXPECT_EQ above does not end the function, so a failed run comes through here and the
		// caller sees an empty vector.
		if (!out)
			return {};
		// The GPU form leaves its result in the GPU copy only.
		EXPECT_EQ(out->get(0)->isMemCurrent(), !gpu);
		// The residency check has to come before this read, because floats() asks for host pixels
		// and a GPU result must be brought to host memory for that.
		return floats(*out->get(0));
	}

	std::vector<uint8_t> labelsOn(const Mesh& mesh, const SharedImageSet& reference, bool gpu)
	{
		MeshToLabelMapAlgorithm a(&mesh, &reference);
		a.p_useGPU = gpu;
		a.compute();
		EXPECT_EQ(a.status(), Algorithm::Success);
		auto out = a.takeOutput().extractFirstImage();
		if (!out)
			return {};
		// Stricter than the distance check: a GPU label image must have no host copy at all until
		// bytes() asks for one.
		EXPECT_EQ(out->get(0)->hasMem(), !gpu);
		return bytes(*out->get(0));
	}

	/// The largest gap between the sphere of radius r and the inscribed polyhedron: r minus the smallest
	/// distance from the centre to a triangle's plane.
	double facetingError(const Mesh& sphere, double r)
	{
		// Starting at r keeps the result from going negative.
		double smallest = r;
		for (const Eigen::Vector3i& t : sphere.triangles())
		{
			const Eigen::Vector3d a = sphere.vertices()[size_t(t[0])].cast<double>();
			const Eigen::Vector3d b = sphere.vertices()[size_t(t[1])].cast<double>();
			const Eigen::Vector3d c = sphere.vertices()[size_t(t[2])].cast<double>();
			// The unit normal dotted with a corner is the distance of the plane from the origin,
			// which is the sphere's centre here. The absolute value makes the winding of the
			// triangle irrelevant.
			smallest = std::min(smallest, std::abs((b - a).cross(c - a).normalized().dot(a)));
		}
		return r - smallest;
	}

	/// A cube turned about z and moved, so that mesh and world coordinates differ.
	Mesh placedCube(float edge)
	{
		Mesh m = MeshTest::cube(edge);
		// The rotation, 0.5 rad about the axis (1, 2, 3), applies first and the translation
		// second, so the centre of the cube ends up at (5, -3, 2).
		Eigen::Affine3d pose = Eigen::Translation3d(5.0, -3.0, 2.0) * Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 2, 3).normalized());
		m.setMatrixToWorld(pose.matrix());
		return m;
	}
}

TEST(MeshVoxelization, HierarchyFindsTheSameNearestTriangleAsTheFullLoop)
{
	const Mesh sphere = MeshTest::uvSphere(10.f, 32, 32);
	const TriangleBvh bvh(DistanceVolumeAlgorithm::worldTriangles(sphere));
	// A fixed seed gives the same points on every run.
	Random::Generator rng(3);
	for (int i = 0; i < 100; ++i)
	{
		const Eigen::Vector3d p(rng.getUniformReal(-25.0, 25.0), rng.getUniformReal(-25.0, 25.0), rng.getUniformReal(-25.0, 25.0));
		// Compared without tolerance: the hierarchy may skip triangles but must arrive at exactly
		// the value of the full loop.
		EXPECT_EQ(bvh.distance(p), bvh.bruteForceDistance(p)) << p.transpose();
	}
	// With no triangles there is no nearest one, and the distance is infinite rather than zero.
	EXPECT_TRUE(std::isinf(TriangleBvh({}).distance(Eigen::Vector3d::Zero())));
}

// The cube's grid puts rows exactly through the diagonals of its faces, where the crossing rule must count
// one crossing, not zero or two.
TEST(MeshVoxelization, CubeDistanceAndLabelsMatchTheAnalyticCubeOnBothDevices)
{
	for (const Mesh& mesh : {MeshTest::cube(20.f), placedCube(20.f)})
	{
		const ImageDescriptorWorld grid = *DistanceVolumeAlgorithm::gridAroundMesh(mesh, 1.0, PixelType::Float);
		const auto reference = gridSet(grid);
		const std::vector<float> cpu = distanceOn(mesh, *reference, false);
		const std::vector<float> gpu = distanceOn(mesh, *reference, true);
		const std::vector<uint8_t> cpuLabels = labelsOn(mesh, *reference, false);
		const std::vector<uint8_t> gpuLabels = labelsOn(mesh, *reference, true);
		// These size checks protect the indexing in the lambda below, since the helpers return
		// empty vectors on failure. The cast comes first so that the whole product is computed in
		// size_t.
		ASSERT_EQ(cpu.size(), size_t(grid.width) * grid.height * grid.slices);
		ASSERT_EQ(gpu.size(), cpu.size());
		ASSERT_EQ(cpuLabels.size(), cpu.size());
		ASSERT_EQ(gpuLabels.size(), cpu.size());
		int wrongLabels = 0;
		forEachVoxel(grid, mesh, [&](size_t i, const Eigen::Vector3d& p) {
			const double d = cubeDistance(p, 10.0);
			EXPECT_NEAR(cpu[i], d, 1e-4) << i;
			EXPECT_NEAR(gpu[i], d, 1e-3) << i;
			EXPECT_NEAR(gpu[i], cpu[i], 1e-3) << i;
			// The turned cube has voxel centres close to its faces; those may go either way.
			if (d > 1e-3)
			{
				// Adds one for each mismatch. Labels must be exactly 1 inside and 0 outside, and
				// counting them reports one failure instead of one for every voxel.
				wrongLabels += cpuLabels[i] != uint8_t(insideCube(p, 10.0));
				wrongLabels += gpuLabels[i] != uint8_t(insideCube(p, 10.0));
			}
		});
		EXPECT_EQ(wrongLabels, 0);
	}
}

TEST(MeshVoxelization, SphereOfTwoThousandTrianglesWithinTheFacetingError)
{
	const float r = 20.f;
	const Mesh sphere = MeshTest::uvSphere(r, 32, 32);
	ASSERT_TRUE(sphere.isManifold());
	// 1984 is 2 * 32 * 31: two polar bands of 32 triangles and 30 bands of 64 between them.
	ASSERT_EQ(sphere.numberOfTriangles(), 1984);
	// The mesh lies inside the true sphere, so even a perfect distance to the mesh may differ from
	// the analytic one by this much.
	const double eps = facetingError(sphere, r);
	// 3 mm voxels: every voxel still meets all the triangles, on both devices.
	const ImageDescriptorWorld grid = *DistanceVolumeAlgorithm::gridAroundMesh(sphere, 3.0, PixelType::Float);
	const auto reference = gridSet(grid);
	const std::vector<float> cpu = distanceOn(sphere, *reference, false);
	const std::vector<float> gpu = distanceOn(sphere, *reference, true);
	const std::vector<uint8_t> cpuLabels = labelsOn(sphere, *reference, false);
	const std::vector<uint8_t> gpuLabels = labelsOn(sphere, *reference, true);
	ASSERT_EQ(cpu.size(), size_t(grid.width) * grid.height * grid.slices);
	ASSERT_EQ(gpu.size(), cpu.size());
	ASSERT_EQ(cpuLabels.size(), cpu.size());
	ASSERT_EQ(gpuLabels.size(), cpu.size());
	int checkedLabels = 0;
	forEachVoxel(grid, sphere, [&](size_t i, const Eigen::Vector3d& p) {
		const double d = std::abs(p.norm() - r);
		EXPECT_NEAR(cpu[i], d, eps + 1e-3) << i;
		// No eps here: both devices measure the same polyhedron, so the faceting cancels out.
		EXPECT_NEAR(gpu[i], cpu[i], 1e-3) << i;
		// Labels are judged only away from the surface. With 3 mm spacing, voxels nearer than 1.5
		// mm plus eps are left out, because the faceted mesh and the sphere may disagree there.
		if (d > 0.5 * grid.spacing[0] + eps)
		{
			++checkedLabels;
			EXPECT_EQ(cpuLabels[i], uint8_t(p.norm() < r)) << i;
			EXPECT_EQ(gpuLabels[i], uint8_t(p.norm() < r)) << i;
		}
	});
	// Makes sure the condition above did not skip most of the grid and leave the label checks
	// almost empty.
	EXPECT_GT(checkedLabels, int(cpu.size()) / 2);
}

TEST(MeshVoxelization, SignedAndSquaredDistancesOnBothDevices)
{
	const Mesh mesh = MeshTest::cube(10.f);
	const ImageDescriptorWorld grid = *DistanceVolumeAlgorithm::gridAroundMesh(mesh, 1.0, PixelType::Float);
	const auto reference = gridSet(grid);
	for (bool gpu : {false, true})
	{
		const std::vector<float> s = distanceOn(mesh, *reference, gpu, true);
		DistanceVolumeAlgorithm squared(&mesh, reference.get());
		squared.p_useGPU = gpu;
		squared.p_squaredDistance = true;
		squared.compute();
		const auto out = squared.takeOutput().extractFirstImage();
		ASSERT_TRUE(out);
		const std::vector<float> sq = floats(*out->get(0));
		forEachVoxel(grid, mesh, [&](size_t i, const Eigen::Vector3d& p) {
			const double d = cubeDistance(p, 5.0);
			EXPECT_NEAR(s[i], insideCube(p, 5.0) ? -d : d, 1e-3) << gpu << " " << i;
			// An error e in d becomes about 2 * d * e in the square, so the tolerance grows with
			// d: 1e-3 at the surface, 5e-3 at d = 4.
			EXPECT_NEAR(sq[i], d * d, 1e-3 * (1.0 + d)) << gpu << " " << i;
		});
	}
}

// Batches of triangles meet in the scratch's minima; without a reset a second mesh adds its own.
TEST(MeshVoxelization, GpuDistanceKeepsMinimaAcrossBatchesAndCalls)
{
	const Mesh whole = MeshTest::uvSphere(8.f, 12, 8);
	std::vector<Eigen::Vector3i> first(whole.triangles().begin(), whole.triangles().begin() + 50);
	std::vector<Eigen::Vector3i> second(whole.triangles().begin() + 50, whole.triangles().end());
	// Both parts keep the full vertex list, so the triangle indices stay valid without
	// renumbering.
	const Mesh a(whole.vertices(), first), b(whole.vertices(), second);
	const ImageDescriptorWorld grid = *DistanceVolumeAlgorithm::gridAroundMesh(whole, 1.5, PixelType::Float);
	const auto reference = gridSet(grid);
	const std::vector<float> expected = distanceOn(whole, *reference, false);

	SharedImage scratch(std::make_unique<GlImage>(PixelType::UInt, grid.width, grid.height, grid.slices, 1, kR32UI, nullptr));
	SharedImage target(std::unique_ptr<MemImage>(TypedImage<float>::create(grid.descriptor())));
	target.setMatrixToWorld(grid.matrixToWorld());
	EXPECT_EQ(DistanceVolumeAlgorithm::computeDistanceVolumeGPU(&whole, &scratch, &target, false, true, uint64_t(7)), 0);
	// Copied out now, because the next calls overwrite the target.
	std::vector<float> batched = floats(target);
	// The reset flag is true here and clears the minima of the whole sphere. Otherwise the
	// two-call result would be right even if neither part contributed.
	EXPECT_EQ(DistanceVolumeAlgorithm::computeDistanceVolumeGPU(&a, &scratch, &target, false, true, std::nullopt), 0);
	// With the reset flag false, the minima of a stay in the scratch and b can only lower them,
	// which gives the distance to both parts together.
	EXPECT_EQ(DistanceVolumeAlgorithm::computeDistanceVolumeGPU(&b, &scratch, &target, false, false, std::nullopt), 0);
	std::vector<float> twoCalls = floats(target);
	ASSERT_EQ(batched.size(), expected.size());
	ASSERT_EQ(twoCalls.size(), expected.size());
	for (size_t i = 0; i < expected.size(); ++i)
	{
		EXPECT_NEAR(batched[i], expected[i], 1e-3) << i;
		EXPECT_NEAR(twoCalls[i], expected[i], 1e-3) << i;
	}
}

TEST(MeshVoxelization, UnusableInputIsRefusedAndWritesNothing)
{
	const Mesh cube = MeshTest::cube(10.f);
	const Mesh noTriangles(cube.vertices(), {});
	const ImageDescriptorWorld grid = *DistanceVolumeAlgorithm::gridAroundMesh(cube, 1.0, PixelType::Float);
	const auto reference = gridSet(grid);

	// The cast gives both list entries the same type; a plain nullptr would keep the list type
	// from being deduced.
	for (const Mesh* m : {static_cast<const Mesh*>(nullptr), &noTriangles})
	{
		DistanceVolumeAlgorithm d(m, reference.get());
		d.compute();
		EXPECT_EQ(d.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(d.takeOutput().empty());
		MeshToLabelMapAlgorithm l(m, reference.get());
		l.compute();
		EXPECT_EQ(l.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(l.takeOutput().empty());
	}
	DistanceVolumeAlgorithm ownGrid(&cube);
	// Without a reference set the algorithm has to make its own grid from the spacing, and zero
	// spacing cannot give one.
	ownGrid.p_spacing = 0.0;
	ownGrid.compute();
	EXPECT_EQ(ownGrid.status(), Algorithm::InvalidInput);

	// A scratch of the wrong format or size, or a target that is not float: nothing is written.
	SharedImage target(std::unique_ptr<MemImage>(TypedImage<float>::create(grid.descriptor())));
	target.setMatrixToWorld(grid.matrixToWorld());
	// A marker value: any write by a refused call would show up in the loop further down.
	std::fill_n(dynamic_cast<TypedImage<float>*>(target.mem())->pointer(), target.size(), 7.f);
	SharedImage floatScratch(std::make_unique<GlImage>(ImageDescriptor(PixelType::Float, grid.width, grid.height, grid.slices, 1)));
	// Right format but wrong size, while floatScratch has the right size and the wrong format, so
	// each check is met separately.
	SharedImage smallScratch(std::make_unique<GlImage>(PixelType::UInt, 2, 2, 2, 1, kR32UI, nullptr));
	for (SharedImage* s : {&floatScratch, &smallScratch})
		EXPECT_EQ(DistanceVolumeAlgorithm::computeDistanceVolumeGPU(&cube, s, &target, false, true, std::nullopt), Algorithm::InvalidInput);
	SharedImage bytesTarget(std::unique_ptr<MemImage>(TypedImage<uint8_t>::create(grid.width, grid.height, grid.slices, 1)));
	EXPECT_EQ(DistanceVolumeAlgorithm::computeDistanceVolumeGPU(&cube, nullptr, &bytesTarget, false, true, std::nullopt), Algorithm::InvalidInput);
	for (float v : floats(target))
		ASSERT_EQ(v, 7.f);

	// Labels into a set that is not unsigned 8-bit.
	MeshToLabelMapAlgorithm labels(&cube, reference.get());
	EXPECT_EQ(labels.computeGPU(reference.get()), nullptr);
	EXPECT_EQ(labels.status(), Algorithm::InvalidInput);
}

TEST(MeshVoxelization, GpuLabelsGoIntoAGivenSetOrANewOne)
{
	const Mesh cube = MeshTest::cube(10.f);
	const ImageDescriptorWorld grid = *DistanceVolumeAlgorithm::gridAroundMesh(cube, 1.0, PixelType::Float);
	const auto reference = gridSet(grid);
	const std::vector<uint8_t> expected = labelsOn(cube, *reference, false);

	MeshToLabelMapAlgorithm a(&cube, reference.get());
	const std::unique_ptr<SharedImageSet> created = a.computeGPU(nullptr);
	ASSERT_TRUE(created);
	EXPECT_EQ(bytes(*created->get(0)), expected);
	EXPECT_TRUE(created->get(0)->matrixToWorld().isApprox(grid.matrixToWorld()));

	ImageDescriptor d = grid.descriptor();
	d.pixelType = PixelType::UByte;
	// The given set must already have the size of the grid and unsigned 8-bit pixels.
	SharedImageSet given(std::unique_ptr<MemImage>(TypedImage<uint8_t>::create(d)));
	// Null is the normal return when a set is passed in, since the result goes there. Refusal
	// returns null as well, so only the status tells the two apart.
	EXPECT_EQ(a.computeGPU(&given), nullptr);
	EXPECT_EQ(a.status(), Algorithm::Success);
	EXPECT_EQ(bytes(*given.get(0)), expected);
}
