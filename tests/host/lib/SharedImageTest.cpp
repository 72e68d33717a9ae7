/*
 * Exercises an image that can hold a CPU copy and a GPU copy of the same pixels and refreshes the
 * outdated one on demand. A writer changes one copy directly and must then call setDirtyMem() or
 * setDirtyGl(); the next access to the other copy brings it up to date. The CPU tests cover the
 * counters, cloning, coordinate mappings and concurrent readers. The GPU tests share a fixture
 * that provides a context, because transfers work only on a thread where one is current.
 */
#include "host/gl/Context.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/SharedImage.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Ostrelan;

namespace
{
	// Each pixel holds its own position in storage, so a misplaced or missing transfer shows up as
	// a wrong number.
	std::shared_ptr<TypedImage<float>> ramp(int w, int h, int d = 1)
	{
		auto img = std::make_shared<TypedImage<float>>(w, h, d, 1);
		for (size_t i = 0; i < img->size(); ++i)
			img->pointer()[i] = float(i);
		return img;
	}

	// GPU tests need a current context; the test main may already have made one.
	class SharedImageGl : public ::testing::Test
	{
	protected:
		// Creates a context only if none is current. Otherwise s_context stays null and the reset
		// at the end leaves the existing context alone.
		static void SetUpTestSuite()
		{
			if (!GL::hasCurrentContext())
				s_context = std::make_unique<GL::Context>();
		}
		static void TearDownTestSuite() { s_context.reset(); }
		static std::unique_ptr<GL::Context> s_context;
	};
	std::unique_ptr<GL::Context> SharedImageGl::s_context;
}

TEST(SharedImage, CpuCopyAndDirtyCounters)
{
	auto mem = ramp(4, 3);
	SharedImage img(mem);
	EXPECT_EQ(img.sharedMem(), mem);
	EXPECT_EQ(img.mem(), mem.get());
	// img() returns whichever copy is current, which is the CPU copy as long as no GPU copy
	// exists.
	EXPECT_EQ(img.img(), mem.get());
	EXPECT_EQ(img.hasGl(), nullptr);
	EXPECT_TRUE(img.isMemCurrent());
	EXPECT_EQ(img.size(), 12u);
	EXPECT_EQ(img.dimension(), 2);

	int changes = 0;
	img.signalImageChanged.connect(nullptr, [&](SharedImage* s) {
		EXPECT_EQ(s, &img);
		++changes;
	});
	img.setDirtyMem();
	img.setDirtyMem();
	img.setDirtyGl(); // no GPU copy: only counted
	EXPECT_EQ(img.dirtyMemCount(), 2);
	EXPECT_EQ(img.dirtyGlCount(), 1);
	// All three calls send the signal, including setDirtyGl() without a GPU copy.
	EXPECT_EQ(changes, 3);
	EXPECT_TRUE(img.isMemCurrent());
	// With no GPU copy there is nothing to fetch, so the CPU copy counts as current and the sync
	// succeeds.
	EXPECT_TRUE(img.syncMem());
	EXPECT_THROW(SharedImage(std::shared_ptr<MemImage>()), std::invalid_argument);
}

TEST(SharedImage, CloneIsDeepAndKeepsPlacementAndAttachments)
{
	SharedImage img(ramp(3, 2));
	img.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(1, 3) = 7.0;
	img.setMatrix(m);
	auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(3, 2, 1), 1);
	img.setMask(mask);

	auto copy = img.clone();
	EXPECT_NE(copy->mem(), img.mem());
	EXPECT_EQ(copy->mem()->valueDouble(5), 5.0);
	EXPECT_TRUE(copy->matrix().isApprox(m));
	// The mask is passed on as the same object, unlike the pixels, which are duplicated.
	EXPECT_EQ(copy->mask(), mask);
	EXPECT_EQ(copy->spacing(), Eigen::Vector3d(0.5, 0.5, 1.0));
	// Clearing the copy must leave the source's pixel 5 at its ramp value.
	dynamic_cast<TypedImage<float>*>(copy->mem())->fill(0.f);
	EXPECT_EQ(img.mem()->valueDouble(5), 5.0);
}

TEST(SharedImage, SpacingAndValueMappingApplyToTheImage)
{
	SharedImage img(ramp(3, 2));
	// A negative spacing is refused and reported by false.
	EXPECT_FALSE(img.setSpacing(Eigen::Vector3d(-1, 1, 1), false));
	EXPECT_TRUE(img.setSpacing(Eigen::Vector3d(2, 3, 4), false));
	img.setShift(1024);
	img.setScale(2);
	EXPECT_EQ(img.mem()->spacing(), Eigen::Vector3d(2, 3, 4));
	EXPECT_EQ(img.descriptor().shift, 1024.0);
	// The scale is divided out before the shift is subtracted: 2048 / 2 - 1024 = 0. The other
	// order would give 512.
	EXPECT_EQ(img.mem()->storageToOriginal(2048.0), 0.0);
	// The extent is pixel count times spacing on each axis: 3 * 2, 2 * 3 and 1 * 4.
	EXPECT_TRUE(img.extent().isApprox(Eigen::Vector3d(6, 6, 4)));
}

TEST(SharedImage, TextureCoordinatesStartTopLeft)
{
	SharedImage img(ramp(10, 4));
	img.setSpacing(Eigen::Vector3d(0.5, 2.0, 1.0), true);
	// Eigen applies the right-hand factor first, so the image is rotated about y and then moved. A
	// placement with both parts reveals a wrong multiplication order.
	Eigen::Affine3d placement = Eigen::Translation3d(1, 2, 3) * Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY());
	img.setMatrixToWorld(placement.matrix());

	const Eigen::Matrix4d t2i = img.textureToImageMatrix();
	// (0, 0) is the top-left corner of the first pixel: half a pixel before pixel (0, 0).
	const Eigen::Vector3d corner = img.descriptor().pixelToImage(Eigen::Vector3d(-0.5, -0.5, 0));
	// For this 2-D image the third texture coordinate 0 lies in the plane of the pixel centres, so
	// only x and y are offset by half a pixel.
	EXPECT_TRUE((t2i * Eigen::Vector4d(0, 0, 0, 1)).head<3>().isApprox(corner));
	// v grows along the rows: (0.5, 1) is the middle of the bottom edge.
	const Eigen::Vector3d bottom = img.descriptor().pixelToImage(Eigen::Vector3d(4.5, 3.5, 0));
	EXPECT_TRUE((t2i * Eigen::Vector4d(0.5, 1, 0, 1)).head<3>().isApprox(bottom));
	// The centre of pixel (x, y) is texture ((x + 0.5) / w, (y + 0.5) / h).
	const Eigen::Vector3d pixel(7, 1, 0);
	// Pixel (7, 1) of the 10 x 4 image becomes texture (0.75, 0.375).
	const Eigen::Vector4d tex((7 + 0.5) / 10, (1 + 0.5) / 4, 0, 1);
	EXPECT_TRUE((img.textureToWorldMatrix() * tex).head<3>().isApprox(img.pixelToWorld(pixel)));
	EXPECT_TRUE((img.worldToTextureMatrix() * img.textureToWorldMatrix()).isIdentity(1e-12));
	EXPECT_TRUE((img.imageToTextureMatrix() * t2i).isIdentity(1e-12));
	EXPECT_TRUE(img.worldToPixel(img.pixelToWorld(pixel)).isApprox(pixel));
	EXPECT_TRUE((img.worldToPixelMatrix() * img.pixelToWorldMatrix()).isIdentity(1e-12));
}

TEST(SharedImage, TextureCoordinatesOfAVolumeSpanItsSlices)
{
	SharedImage img(ramp(2, 2, 4));
	img.setSpacing(Eigen::Vector3d(1, 1, 3), true);
	// w = 0 and w = 1 are the outer faces of the first and last slice.
	EXPECT_NEAR((img.textureToImageMatrix() * Eigen::Vector4d(0, 0, 0, 1)).z(), -6.0, 1e-12);
	// Four slices of thickness 3 make 12 units centred on the image origin, so the faces lie at -6
	// and 6.
	EXPECT_NEAR((img.textureToImageMatrix() * Eigen::Vector4d(0, 0, 1, 1)).z(), 6.0, 1e-12);
}

TEST(SharedImage, ConcurrentReadersOfCopyAndMask)
{
	SharedImage img(ramp(8, 8, 16));
	auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(8, 8, 16), 1);
	img.setMask(mask);
	// Four threads may count mismatches at once, so the counter is atomic.
	std::atomic<int> wrong{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&] {
			for (int k = 0; k < 500; ++k)
			{
				// The writer sets the same mask again and again, so this comparison holds whether
				// a reader runs before or after a replacement.
				if (!img.mem() || img.mask() != mask)
					++wrong;
				if (img.mask()->maskValue(Eigen::Vector3i(k % 8, 0, 0), 0.f) != 1)
					++wrong;
			}
		});
	// A writer replacing the mask meanwhile must not disturb the readers' handles.
	for (int k = 0; k < 100; ++k)
		img.setMask(mask);
	// The threads use local variables by reference and must finish before these go out of scope;
	// joining also makes the final count complete.
	for (auto& th : threads)
		th.join();
	EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SharedImageGl, UploadDrawDownload)
{
	auto mem = ramp(4, 3);
	SharedImage img(mem);
	// The first gl() call creates the GPU copy from the CPU pixels, after which both are current.
	GlImage* gl = img.gl();
	ASSERT_NE(gl, nullptr);
	EXPECT_TRUE(img.isGlCurrent());
	EXPECT_NE(img.hasGl(), nullptr);

	// Write on the GPU, announce it; the CPU copy is refreshed on demand.
	std::vector<float> values(12);
	for (int i = 0; i < 12; ++i)
		values[size_t(i)] = float(100 + i);
	ASSERT_TRUE(gl->update(values));
	// update() writes to the GPU image directly, so the SharedImage learns of the change only
	// through this call.
	img.setDirtyGl();
	EXPECT_FALSE(img.isMemCurrent());
	// The GPU copy is now the newer one, so img() switches to it.
	EXPECT_EQ(img.img(), static_cast<Image*>(gl));
	auto refreshed = img.sharedMem();
	EXPECT_EQ(refreshed, mem); // the same CPU copy, brought up to date
	for (int i = 0; i < 12; ++i)
		EXPECT_EQ(mem->pointer()[i], float(100 + i));
	EXPECT_TRUE(img.isMemCurrent());

	// Write on the CPU; the GPU copy follows at the next gl().
	mem->fill(5.f);
	img.setDirtyMem();
	EXPECT_FALSE(img.isGlCurrent());
	ASSERT_NE(img.gl(), nullptr);
	TypedImage<float> check(4, 3, 1, 1);
	ASSERT_TRUE(img.gl()->download(check));
	// Pixel 11 was 111 after the GPU write, so 5 shows that gl() uploaded again.
	EXPECT_EQ(check.pointer()[11], 5.f);
}

TEST_F(SharedImageGl, GpuOnlyImageGetsACpuCopyOnDemand)
{
	// Half-float pixels are held as float in CPU memory, while the descriptor keeps HFloat as the
	// pixel type.
	ImageDescriptor d(PixelType::HFloat, 3, 2, 1, 1);
	TypedImage<float> source(d);
	for (int i = 0; i < 6; ++i)
		source.pointer()[i] = 0.5f * float(i);
	auto gl = std::make_shared<GlImage>(source);
	ASSERT_TRUE(gl->isValid());
	SharedImage img(gl);
	EXPECT_FALSE(img.hasMem());
	EXPECT_EQ(img.sharedMem(), nullptr); // no CPU copy yet
	EXPECT_EQ(img.descriptor().pixelType, PixelType::HFloat);
	// Unlike sharedMem() above, mem() creates the missing CPU copy by downloading.
	MemImage* mem = img.mem();
	ASSERT_NE(mem, nullptr);
	auto* f = dynamic_cast<TypedImage<float>*>(mem);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->type(), PixelType::HFloat);
	for (int i = 0; i < 6; ++i)
		EXPECT_EQ(f->pointer()[i], 0.5f * float(i)); // exact in half precision

	// Keeps the CPU copy and drops the GPU one.
	EXPECT_TRUE(img.makeExclusive(Image::Memory));
	EXPECT_EQ(img.hasGl(), nullptr);
	EXPECT_TRUE(img.isMemCurrent());
}

TEST_F(SharedImageGl, WithoutContextTheStaleCopyIsKept)
{
	auto mem = ramp(2, 2);
	SharedImage img(mem);
	ASSERT_NE(img.gl(), nullptr);
	img.gl()->update(std::vector<float>{9, 9, 9, 9});
	img.setDirtyGl();
	// A pool thread has no context: the refresh declines and the stale copy stays.
	bool synced = true;
	// A context is current per thread, so this one has none. synced starts as true, so a false
	// must come from syncMem(), and the join makes it ready to read.
	std::thread([&] { synced = img.syncMem(); }).join();
	EXPECT_FALSE(synced);
	EXPECT_EQ(mem->pointer()[0], 0.f);
	// The same call succeeds here because this thread has the context, and the pending GPU values
	// arrive.
	EXPECT_TRUE(img.syncMem());
	EXPECT_EQ(mem->pointer()[0], 9.f);
}

TEST_F(SharedImageGl, DoubleImagesStayOnTheCpu)
{
	SharedImage img(std::make_shared<TypedImage<double>>(2, 2, 1, 1));
	// No GPU copy is made for double pixels: gl() gives null and syncGl() false, while the CPU
	// copy remains usable.
	EXPECT_EQ(img.gl(), nullptr);
	EXPECT_FALSE(img.syncGl());
	EXPECT_TRUE(img.syncMem());
}
