/*
 * Tests the algorithm that lays a voxel grid around a mesh, computes distances and inside labels
 * on it and turns them into a synthetic CT volume. Cubes serve as meshes because their exact
 * distance has a closed form, against which whole volumes are checked on the GPU and the CPU path.
 * Other tests follow the state kept between runs: the grid image, the distance scratch, the label
 * map and the stored mesh, which are reused, rebuilt or released depending on the calls made. The
 * rest cover handing over the output, the choice of input data, and failed or cancelled runs,
 * which must leave a given target untouched.
 */
#include "ct/simulation/SyntheticCTFromMeshAlgorithm.h"

#include "host/lib/DataList.h"
#include "host/lib/DistanceVolumeAlgorithm.h"
#include "host/lib/Mesh.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/host/lib/MeshTestUtils.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// The CPU path: the version test sees OpenGL 4.2.
	const Ostrelan::Utils::Version kOldGl(4, 2, 0);

	/// An axis-aligned box mesh from lo to hi.
	Mesh box(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
	{
		// The unit cube is centred on the origin, so adding 0.5 brings its corners to 0 or 1, and
		// scaling by hi - lo puts them on lo or hi. The triangles can be reused as they are while
		// hi exceeds lo on each axis, since such a scaling keeps their orientation.
		Mesh unit = MeshTest::cube(1.f);
		std::vector<Eigen::Vector3f> v;
		for (const Eigen::Vector3f& p : unit.vertices())
			v.push_back((lo + (p.cast<double>() + Eigen::Vector3d::Constant(0.5)).cwiseProduct(hi - lo)).cast<float>());
		return Mesh(v, unit.triangles());
	}

	std::vector<float> frame(const SharedImageSet& set, int i = 0)
	{
		// Another pixel type yields an empty vector, which the callers' size checks then catch.
		const auto* typed = dynamic_cast<const TypedImage<float>*>(set.mem(i));
		return typed ? std::vector<float>(typed->pointer(), typed->pointer() + typed->size()) : std::vector<float>();
	}

	// More than one frame lets a test tell a rebuilt target, which has one image, from an
	// untouched one.
	std::unique_ptr<SharedImageSet> filledSet(int w, int h, int d, float value, int frames = 1)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < frames; ++f)
		{
			auto img = TypedImage<float>::create(w, h, d, 1);
			std::fill_n(img->pointer(), img->size(), value);
			set->add(std::unique_ptr<MemImage>(std::move(img)));
		}
		return set;
	}

	/// The synthetic value with the default coefficients of the exact distance to the cube of half edge h.
	double cubeReference(const Eigen::Vector3d& p, double h, double* distance = nullptr)
	{
		// q holds the signed distance to the nearer face pair on each axis. Outside, the norm of
		// its positive parts counts; inside, its largest entry does; the other term is then 0.
		// With h = 10, the point (13, 14, 0) gives q = (3, 4, -10) and d = 5, and (8, 0, 0) gives
		// q = (-2, -10, -10) and d = 2.
		const Eigen::Vector3d q = p.cwiseAbs() - Eigen::Vector3d::Constant(h);
		const double d = q.cwiseMax(0.0).norm() + std::abs(std::min(q.maxCoeff(), 0.0));
		if (distance)
			*distance = d;
		// d carries no sign, so the side has to come from q. A point exactly on the surface counts
		// as outside.
		return q.maxCoeff() < 0.0 ? std::exp(-0.5 * d) : std::exp(-10.0 * d) + 0.2 * std::exp(-0.2 * d);
	}

	/// Checks every voxel of the target against the cube's values, leaving out voxels within half a voxel of
	/// the surface.
	void expectCubeVolume(const SharedImageSet& target, double h, const Eigen::Matrix4d& worldToMesh = Eigen::Matrix4d::Identity())
	{
		ASSERT_EQ(target.size(), 1);
		const SharedImage& image = *target.get(0);
		const std::vector<float> v = frame(target);
		// Takes voxel indices to world and on into the mesh's own frame, where the cube is
		// axis-aligned and centred, as cubeReference needs. The default identity suits a mesh that
		// was not moved.
		const Eigen::Matrix4d toMesh = worldToMesh * image.pixelToWorldMatrix();
		const Eigen::Vector3i n = image.dimensions();
		ASSERT_EQ(v.size(), size_t(n.prod()));
		size_t i = 0, checked = 0;
		// x runs fastest, matching the pixel order in memory, so i can simply count along.
		for (int z = 0; z < n.z(); ++z)
			for (int y = 0; y < n.y(); ++y)
				for (int x = 0; x < n.x(); ++x, ++i)
				{
					double d = 0.0;
					const double ref = cubeReference((toMesh * Eigen::Vector4d(x, y, z, 1.0)).hnormalized(), h, &d);
					// The formula jumps from 1.0 to 1.2 at the surface, so a tiny difference in
					// position there could pick the other branch. The 1e-9 keeps voxels lying
					// exactly half a voxel away, such as centres at 9.5 and 10.5 for a face at 10.
					if (d < 0.5 * image.spacing().x() - 1e-9)
						continue;
					++checked;
					EXPECT_NEAR(v[i], ref, 1e-4 * ref) << i;
				}
		// Guards against a check that passes because nearly all voxels were skipped.
		EXPECT_GT(checked, v.size() / 2);
	}
}

TEST(SyntheticCTFromMesh, GridSpansTheBoundsPlusAMarginAroundTheirCentre)
{
	const Mesh mesh = box(Eigen::Vector3d(-20.0, 5.0, 1.0), Eigen::Vector3d(80.0, 55.0, 21.5));
	struct Case
	{
		double spacing;
		Eigen::Vector3i dims;
	};
	for (const Case& c : {Case{1.0, {110, 60, 31}}, Case{0.3, {367, 200, 102}}, Case{3.0, {37, 20, 10}}})
	{
		// The expected counts equal (extent + 10) / spacing, rounded to the nearest integer, which
		// is a margin of 5 on each side. The box measures 100 x 50 x 20.5: its z extent gives 30.5
		// and so 31 at spacing 1, but 10.17 and so 10 at spacing 3.
		const auto grid = DistanceVolumeAlgorithm::gridAroundMesh(mesh, c.spacing, PixelType::Float);
		ASSERT_TRUE(grid);
		EXPECT_EQ(grid->dimensions(), c.dims) << c.spacing;
		EXPECT_EQ(grid->spacing, Eigen::Vector3d::Constant(c.spacing));
	}
	// The algorithm builds that grid, placed at the bounds' centre (the mesh's own matrix is the identity).
	SyntheticCTFromMeshAlgorithm a(const_cast<Mesh*>(&mesh));
	a.p_spacing = 3.0;
	a.compute();
	ASSERT_EQ(a.status(), Algorithm::Success);
	const SharedImage* image = a.target()->get(0);
	EXPECT_EQ(image->dimensions(), Eigen::Vector3i(37, 20, 10));
	EXPECT_EQ(image->descriptor().pixelType, PixelType::Float);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// The midpoint of the box's corners: (-20 + 80) / 2, (5 + 55) / 2 and (1 + 21.5) / 2.
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(30.0, 30.0, 11.25);
	EXPECT_TRUE(image->matrixToWorld().isApprox(pose)) << image->matrixToWorld();
	EXPECT_EQ(a.labelMap()->get(0)->dimensions(), Eigen::Vector3i(37, 20, 10));
	EXPECT_EQ(a.labelMap()->get(0)->descriptor().pixelType, PixelType::UByte);
}

TEST(SyntheticCTFromMesh, CubeVolumeFollowsTheFormulaOnBothPaths)
{
	Mesh cube = MeshTest::cube(20.f);
	for (bool gpu : {true, false})
	{
		SyntheticCTFromMeshAlgorithm a(&cube);
		if (!gpu)
			a.setGlVersionOverride(kOldGl);
		a.compute();
		ASSERT_EQ(a.status(), Algorithm::Success) << gpu;
		expectCubeVolume(*a.target(), 10.0);
	}
}

// A mesh moved and turned in the world: the grid turns with it and is centred where the mesh lies.
TEST(SyntheticCTFromMesh, GridFollowsThePlacementOfTheMesh)
{
	Mesh cube = MeshTest::cube(16.f);
	const Eigen::Affine3d pose = Eigen::Translation3d(40.0, -7.0, 3.0) * Eigen::AngleAxisd(0.4, Eigen::Vector3d(0, 1, 1).normalized());
	cube.setMatrixToWorld(pose.matrix());
	SyntheticCTFromMeshAlgorithm a(&cube);
	a.compute();
	ASSERT_EQ(a.status(), Algorithm::Success);
	// The cube is centred on its own origin, so no offset is added and the grid's matrix is the
	// mesh's pose itself.
	EXPECT_TRUE(a.target()->get(0)->matrixToWorld().isApprox(pose.matrix()));
	expectCubeVolume(*a.target(), 8.0, cube.matrixFromWorld());
}

TEST(SyntheticCTFromMesh, NoMeshZeroFillsAndKeepsTheStoredMesh)
{
	Mesh cube = MeshTest::cube(10.f);
	SyntheticCTFromMeshAlgorithm a(&cube);
	a.compute();
	const std::vector<float> volume = frame(*a.target());
	ASSERT_FALSE(volume.empty());
	// setMesh() runs the algorithm by itself, so status and target can be checked without a
	// compute(). A null mesh clears the values and drops the scratch image, yet the former mesh
	// stays stored.
	a.setMesh(nullptr);
	EXPECT_EQ(a.status(), Algorithm::Success);
	EXPECT_EQ(a.mesh(), &cube);
	EXPECT_EQ(a.distanceScratch(), nullptr);
	EXPECT_EQ(frame(*a.target()), std::vector<float>(volume.size(), 0.f));
	// Works from the stored mesh and has to build the scratch image again before the old values
	// can return.
	a.compute();
	EXPECT_EQ(a.status(), Algorithm::Success);
	const std::vector<float> back = frame(*a.target());
	ASSERT_EQ(back.size(), volume.size());
	for (size_t i = 0; i < back.size(); ++i)
		EXPECT_NEAR(back[i], volume[i], 1e-6) << i;

	// Neither mesh nor target: nothing to do, and nothing to hand over.
	SyntheticCTFromMeshAlgorithm empty(nullptr);
	empty.compute();
	EXPECT_EQ(empty.status(), Algorithm::Success);
	EXPECT_TRUE(empty.takeOutput().empty());
}

TEST(SyntheticCTFromMesh, NewMeshRebuildsTheGridAndLeavesOneImage)
{
	Mesh small = MeshTest::cube(10.f);
	Mesh large = box(Eigen::Vector3d(0.0, 0.0, 0.0), Eigen::Vector3d(20.0, 12.0, 6.0));
	// Starts with three frames of an unrelated size; the first build has to replace them with a
	// single image.
	auto target = filledSet(3, 3, 3, 5.f, 3);
	SyntheticCTFromMeshAlgorithm a(&small, target.get());
	a.setMesh(&large);
	ASSERT_EQ(a.status(), Algorithm::Success);
	ASSERT_EQ(target->size(), 1);
	// Box extents 20, 12 and 6 plus a margin of 10 in total per axis.
	EXPECT_EQ(target->get(0)->dimensions(), Eigen::Vector3i(30, 22, 16));
	EXPECT_TRUE((target->get(0)->matrixToWorld().block<3, 1>(0, 3).isApprox(Eigen::Vector3d(10.0, 6.0, 3.0))));
	a.setMesh(&small);
	ASSERT_EQ(target->size(), 1);
	EXPECT_EQ(target->get(0)->dimensions(), Eigen::Vector3i(20, 20, 20));
	// isZero() is used because isApprox() is a relative comparison and means nothing against a
	// zero vector.
	EXPECT_TRUE((target->get(0)->matrixToWorld().block<3, 1>(0, 3).isZero()));
}

// update() as the first call leaves the rebuild flag clear, so later updates reuse grid, scratch and labels;
// compute() as the first call sets it, so every later update rebuilds.
TEST(SyntheticCTFromMesh, FirstUpdateReusesTheGridWhileFirstComputeRebuildsEveryTime)
{
	Mesh cube = MeshTest::cube(8.f);
	for (bool gpu : {true, false})
	{
		SyntheticCTFromMeshAlgorithm byUpdate(&cube);
		if (!gpu)
			byUpdate.setGlVersionOverride(kOldGl);
		byUpdate.update();
		ASSERT_EQ(byUpdate.status(), Algorithm::Success);
		// These pointers are kept to compare identity: reuse means the same objects, not merely
		// equal values.
		const SharedImage* image = byUpdate.target()->get(0);
		const SharedImage* scratch = byUpdate.distanceScratch();
		const SharedImageSet* labels = byUpdate.labelMap();
		// A compute() that is not the first call must not bring on a rebuild, neither now nor in
		// the update() after it.
		byUpdate.compute();
		byUpdate.update();
		EXPECT_EQ(byUpdate.target()->get(0), image);
		EXPECT_EQ(byUpdate.distanceScratch(), scratch);
		// The CPU path replaces the label map by the label algorithm's output.
		if (gpu)
		{
			EXPECT_EQ(byUpdate.labelMap(), labels);
		}

		SyntheticCTFromMeshAlgorithm byCompute(&cube);
		if (!gpu)
			byCompute.setGlVersionOverride(kOldGl);
		byCompute.compute();
		const SharedImage* first = byCompute.target()->get(0);
		byCompute.update();
		EXPECT_NE(byCompute.target()->get(0), first);
		EXPECT_EQ(byCompute.target()->size(), 1);
	}
}

TEST(SyntheticCTFromMesh, OutputIsHandedOverOnceAndStillUpdated)
{
	Mesh cube = MeshTest::cube(8.f);
	SyntheticCTFromMeshAlgorithm a(&cube);
	a.update();
	OwningDataList first = a.takeOutput();
	ASSERT_EQ(first.size(), 1);
	// Ownership passes to the caller on the first call, so a second one must not offer the same
	// volume again.
	EXPECT_TRUE(a.takeOutput().empty());
	auto* volume = dynamic_cast<SharedImageSet*>(first.get(0));
	ASSERT_EQ(volume, a.target());
	EXPECT_EQ(a.volume(), nullptr) << "no reference volume was given";
	// The algorithm goes on writing into the volume it handed over, so it cannot outlive that
	// volume; the loss of the mesh it can survive.
	EXPECT_FALSE(a.survivesDataDeletion(volume));
	EXPECT_TRUE(a.survivesDataDeletion(&cube));
	const std::vector<float> before = frame(*volume);
	// Doubling the inside decay from its default of 0.5 lowers values inside the cube only: at
	// depth 0.5, exp(-0.25) = 0.779 becomes exp(-0.5) = 0.607. The update has to reach the volume
	// the caller now owns.
	a.p_insideDecay = 1.0;
	a.update();
	EXPECT_EQ(a.target(), volume);
	const std::vector<float> after = frame(*volume);
	ASSERT_EQ(after.size(), before.size());
	int changed = 0;
	for (size_t i = 0; i < after.size(); ++i)
		changed += before[i] < 1.f && after[i] < before[i] - 1e-6f;
	EXPECT_GT(changed, 0);
}

TEST(SyntheticCTFromMesh, CompatibleWithExactlyOneMesh)
{
	Mesh a = MeshTest::cube(4.f), b = MeshTest::cube(4.f);
	auto volume = filledSet(2, 2, 2, 0.f);
	Algorithm* out = nullptr;
	EXPECT_FALSE(SyntheticCTFromMeshAlgorithm::createCompatible(DataList({&a, &b}), &out));
	EXPECT_FALSE(SyntheticCTFromMeshAlgorithm::createCompatible(DataList({volume.get()}), &out));
	EXPECT_FALSE(SyntheticCTFromMeshAlgorithm::createCompatible(DataList(), &out));
	// A refusal must leave the output pointer as it was.
	EXPECT_EQ(out, nullptr);
	// With a null output pointer the call only answers whether the data fits and creates nothing.
	EXPECT_TRUE(SyntheticCTFromMeshAlgorithm::createCompatible(DataList({&a}), nullptr));
	ASSERT_TRUE(SyntheticCTFromMeshAlgorithm::createCompatible(DataList({&a}), &out));
	// The caller owns the created algorithm. Creating it runs nothing, which is why its target is
	// still null below.
	std::unique_ptr<Algorithm> created(out);
	auto* algorithm = dynamic_cast<SyntheticCTFromMeshAlgorithm*>(created.get());
	ASSERT_NE(algorithm, nullptr);
	EXPECT_EQ(algorithm->mesh(), &a);
	EXPECT_EQ(algorithm->target(), nullptr);
}

// A target handed to the constructor has no label map or scratch yet: the first update builds them.
TEST(SyntheticCTFromMesh, TargetGivenButNeverBuiltIsBuiltByTheFirstUpdate)
{
	Mesh cube = MeshTest::cube(10.f);
	for (bool gpu : {true, false})
	{
		// Size, values and frame count all differ from the result, so leftovers of the given
		// target would show.
		auto target = filledSet(4, 4, 4, 3.f, 2);
		SyntheticCTFromMeshAlgorithm a(&cube, target.get());
		if (!gpu)
			a.setGlVersionOverride(kOldGl);
		a.compute();
		ASSERT_EQ(a.status(), Algorithm::Success);
		ASSERT_NE(a.labelMap(), nullptr);
		expectCubeVolume(*target, 5.0);
		// volume() returns the target given from outside; it is null when the algorithm made its
		// own.
		EXPECT_EQ(a.volume(), target.get());
	}
}

TEST(SyntheticCTFromMesh, UnusableSpacingOrMeshIsReportedAndWritesNothing)
{
	Mesh cube = MeshTest::cube(10.f);
	Mesh noVertices;
	Mesh noTriangles(cube.vertices(), {});
	// Index 42 lies beyond the cube's vertices, so using this triangle would read past the end of
	// the list.
	Mesh badIndex(cube.vertices(), {Eigen::Vector3i(0, 1, 42)});
	struct Case
	{
		Mesh* mesh;
		double spacing;
	};
	// NaN needs its own case, since every ordered comparison with it is false and a plain test for
	// spacing <= 0 would let it through.
	const double nan = std::numeric_limits<double>::quiet_NaN();
	for (const Case& c : {Case{&cube, 0.0}, Case{&cube, -1.0}, Case{&cube, nan}, Case{&noVertices, 1.0}, Case{&noTriangles, 1.0},
			 Case{&badIndex, 1.0}})
	{
		auto target = filledSet(3, 3, 3, 5.f, 2);
		SyntheticCTFromMeshAlgorithm a(c.mesh, target.get());
		// The spacing has to be set before setMesh(), which starts the computation at once.
		a.p_spacing = c.spacing;
		a.setMesh(c.mesh);
		EXPECT_EQ(a.status(), Algorithm::InvalidInput) << c.spacing;
		// Both frames must still be there with their old values, so the input has to be checked
		// before the target is cleared or resized.
		ASSERT_EQ(target->size(), 2);
		EXPECT_EQ(frame(*target, 0), std::vector<float>(27, 5.f));
		EXPECT_EQ(frame(*target, 1), std::vector<float>(27, 5.f));
	}
	// Without a given target, a failed run must not leave an empty or half-built volume to hand
	// over.
	SyntheticCTFromMeshAlgorithm own(&noVertices);
	own.compute();
	EXPECT_EQ(own.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(own.takeOutput().empty());
}

// A distance computation that does not finish (here: cancelled) is reported and leaves the target as it was.
TEST(SyntheticCTFromMesh, CancelledDistanceIsReportedAndWritesNothing)
{
	Mesh cube = MeshTest::cube(10.f);
	auto target = filledSet(3, 3, 3, 5.f, 2);
	Progress progress;
	// Cancelling before the start makes the outcome independent of timing.
	progress.cancel();
	SyntheticCTFromMeshAlgorithm a(&cube, target.get());
	a.setGlVersionOverride(kOldGl);
	a.setProgress(&progress);
	a.compute();
	EXPECT_EQ(a.status(), Algorithm::Cancelled);
	ASSERT_EQ(target->size(), 2);
	EXPECT_EQ(frame(*target, 0), std::vector<float>(27, 5.f));
	EXPECT_EQ(frame(*target, 1), std::vector<float>(27, 5.f));
	// The same algorithm object must recover once the request is withdrawn; the two old frames
	// then give way to one image.
	progress.resetCancel();
	a.compute();
	EXPECT_EQ(a.status(), Algorithm::Success);
	EXPECT_EQ(target->size(), 1);
}
