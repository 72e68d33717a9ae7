#include "tests/ct/CircularScanTestUtils.h"
#include "tests/ct/PluginTestUtils.h"

#include "ct/reconstruction/fdk/GlFourierFilter1D.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

// Taps for τ = 1 and a detector 4 pixels wide: one per distance −3 … 3 between two samples of a row (7 taps,
// centre at index 3).
TEST(RampFilter, KernelTaps)
{
	struct Row
	{
		int mode;
		double alpha;
		double h0;
		double h1;
	};
	const double pi2 = std::numbers::pi * std::numbers::pi;
	for (const Row& row : {Row{GlFourierFilter1D::RamLak, 0.54, 0.25, -0.1013212}, Row{GlFourierFilter1D::SheppLogan, 0.54, 0.2026424, -2.0 / (3.0 * pi2)},
			 Row{GlFourierFilter1D::Hamming, 0.54, 0.0883919, 0.46 / 8.0 - 0.54 / pi2}, Row{GlFourierFilter1D::Hamming, 1.0, 0.25, -0.1013212},
			 Row{GlFourierFilter1D::Parzen, 0.54, 0.04375, (-2 * std::pow(std::numbers::pi, 3) - 96 * std::numbers::pi + 384) / (4 * std::pow(std::numbers::pi, 5))}})
	{
		const std::vector<float> taps = GlFourierFilter1D::kernelTaps(row.mode, 4, 1.0, row.alpha, false);
		ASSERT_EQ(taps.size(), 7u);
		EXPECT_NEAR(taps[3], row.h0, 1e-6) << "mode " << row.mode;
		EXPECT_NEAR(taps[2], row.h1, 1e-6) << "mode " << row.mode;
		EXPECT_EQ(taps[2], taps[4]) << "symmetric";
		EXPECT_EQ(taps[0], taps[6]) << "symmetric";
		if (row.mode == GlFourierFilter1D::RamLak)
		{
			EXPECT_EQ(taps[1], 0.f) << "even taps vanish";
			EXPECT_NEAR(taps[0], -1.0 / (9.0 * pi2), 1e-7) << "the tap three samples away is there";
		}
	}
	// τ scales by 1/τ²; an odd width has 2W − 1 taps as well; one pixel gives h(0) alone.
	EXPECT_NEAR(GlFourierFilter1D::kernelTaps(GlFourierFilter1D::RamLak, 5, 2.0, 0.54, false)[4], 0.0625, 1e-7);
	EXPECT_EQ(GlFourierFilter1D::kernelTaps(GlFourierFilter1D::RamLak, 5, 1.0, 0.54, false).size(), 9u);
	EXPECT_EQ(GlFourierFilter1D::kernelTaps(GlFourierFilter1D::RamLak, 1, 1.0, 0.54, false).size(), 1u);
	// Normalised taps sum to 1; a kernel summing to exactly 0 is left as it is.
	const std::vector<float> norm = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, 8, 1.0, 0.54, true);
	double sum = 0.0;
	for (float t : norm)
		sum += t;
	EXPECT_NEAR(sum, 1.0, 1e-5);
	const std::vector<float> none = GlFourierFilter1D::kernelTaps(7, 4, 1.0, 0.54, true);
	for (float t : none)
		EXPECT_EQ(t, 0.f);
}

TEST(RampFilter, SettingsAndShortScanTest)
{
	ScanTest::CircularScan scan;
	scan.frames = 10;
	scan.width = 16;
	scan.height = 4;
	scan.arc = 200.0 * 10 / 9; // frames from the first to the last span 200°
	auto shortScan = scan.makeProjections();
	GlFourierFilter1D filter(*shortScan);
	EXPECT_TRUE(filter.useParker()) << "200° covers 180° plus the fan";
	Properties p;
	filter.configuration(&p);
	int mode = -1;
	EXPECT_TRUE(p.param("Kernel mode", mode));
	EXPECT_EQ(mode, GlFourierFilter1D::SheppLogan);
	double alpha = 0.0;
	EXPECT_FALSE(p.param("Alpha", alpha)) << "only in Hamming mode";
	Properties hamming;
	hamming.setParam("Kernel mode", int(GlFourierFilter1D::Hamming));
	filter.configure(&hamming);
	EXPECT_EQ(filter.alpha(), 0.54);
	Properties written;
	filter.configuration(&written);
	EXPECT_TRUE(written.param("Alpha", alpha));

	// A full circle whose last frame lies one step before 360° needs no short-scan weights; one frame
	// does not divide by zero.
	scan.arc = 360.0;
	auto full = scan.makeProjections();
	EXPECT_FALSE(GlFourierFilter1D(*full).parkerRequired());
	scan.frames = 1;
	auto single = scan.makeProjections();
	EXPECT_FALSE(GlFourierFilter1D(*single).parkerRequired());
}

// The filter of its own convolves each row with the kernel on the GPU and leaves the input's i0 alone.
TEST(RampFilter, FiltersRowsOnTheGpu)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	ScanTest::CircularScan scan;
	scan.frames = 3;
	scan.width = 9;
	scan.height = 2;
	// An impulse in column 4 of every row: the filtered row is the kernel's taps for the distances −4 … 4.
	auto set = scan.makeProjections([](int, int u, int) { return u == 4 ? 1.0 : 0.0; });
	GlFourierFilter1D filter(*set);
	Properties p;
	p.setParam("Kernel mode", int(GlFourierFilter1D::RamLak));
	p.setParam("Use Parker weights", false);
	filter.configure(&p);
	ASSERT_NE(filter.buildKernel(1.0, false), nullptr);
	filter.compute();
	ASSERT_EQ(filter.status(), Algorithm::Success);
	OwningDataList out = filter.takeOutput();
	const std::unique_ptr<SharedImageSet> filtered = out.extractFirstImage();
	ASSERT_NE(filtered, nullptr);
	ASSERT_EQ(filtered->size(), 3);
	const std::vector<float> taps = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::RamLak, 9, 1.0, 0.54, false);
	filtered->get(1)->syncMem();
	for (int u = 0; u < 9; ++u)
		EXPECT_NEAR(filtered->get(1)->mem()->valueDouble(size_t(9 + u)), taps[size_t(u + 4)], 2e-3) << u;
	EXPECT_FALSE(set->get(0)->hasGl()) << "a set in memory is not left on the GPU";

	// Intensities with an i0 are converted to line integrals; the input keeps its i0.
	ConeBeamMetadata::get(*set).setI0(100.0);
	GlFourierFilter1D converting(*set);
	converting.configure(&p);
	converting.compute();
	EXPECT_EQ(ConeBeamMetadata::get(*set).i0(), 100.0);
	OwningDataList converted = converting.takeOutput();
	const std::unique_ptr<SharedImageSet> lineIntegrals = converted.extractFirstImage();
	ASSERT_NE(lineIntegrals, nullptr);
	EXPECT_EQ(ConeBeamMetadata::get(*lineIntegrals).i0(), 0.0);

	// Intensities stored as unsigned 16-bit integers give the same line integrals as float intensities; the
	// air value is recorded in the units the texture is read in (normalised for integer frames).
	std::vector<std::vector<double>> results;
	for (PixelType type : {PixelType::Float, PixelType::UShort})
	{
		auto intensities = scan.makeProjections([](int, int u, int) { return u == 4 ? 1000.0 : 4000.0; }, type);
		ConeBeamMetadata::get(*intensities).setI0(type == PixelType::UShort ? 4000.0 / 65535.0 : 4000.0);
		GlFourierFilter1D f(*intensities);
		f.configure(&p);
		ASSERT_NE(f.buildKernel(1.0, false), nullptr);
		f.compute();
		ASSERT_EQ(f.status(), Algorithm::Success);
		OwningDataList o = f.takeOutput();
		const std::unique_ptr<SharedImageSet> r = o.extractFirstImage();
		r->get(0)->syncMem();
		std::vector<double> row;
		for (int u = 0; u < 9; ++u)
			row.push_back(r->get(0)->mem()->valueDouble(size_t(u)));
		results.push_back(row);
	}
	// The impulse is log(4000 / 1000) / s = log 4 · ln 4095 high: the row is the kernel times that.
	const double impulse = std::log(4.0) * std::log(4095.0);
	for (int u = 0; u < 9; ++u)
	{
		EXPECT_NEAR(results[0][size_t(u)], impulse * taps[size_t(u + 4)], 2e-2) << u;
		EXPECT_NEAR(results[1][size_t(u)], results[0][size_t(u)], 1e-2) << u;
	}

	// The program with every option builds; an image that is no frame of the set is refused.
	Properties all;
	all.setParam("Use Parker weights", true);
	all.setParam("Use Wang weights", true);
	GlFourierFilter1D weighted(*set);
	weighted.configure(&all);
	weighted.compute();
	EXPECT_EQ(weighted.status(), Algorithm::Success);
	const std::unique_ptr<GlImage> stranger = GlImage::createKernel(std::vector<float>(9, 1.f));
	GlImage target(ImageDescriptor(PixelType::Float, 9, 1));
	LogRecorder log;
	EXPECT_FALSE(weighted.compute(*stranger, target));
	EXPECT_TRUE(log.contains("not a frame of the projection set"));
	EXPECT_EQ(weighted.status(), Algorithm::Error);
}

// The conversion of intensities inverts the forward projector's detector value i0 · exp(−s · p): with a
// single normalised tap the filtered row is the converted input itself, log(i0 / I) / s.
TEST(RampFilter, IntensityConversionUndoesTheAttenuationScale)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	PluginTest::ensurePlugin();
	ScanTest::CircularScan scan;
	scan.frames = 3;
	scan.width = 1;
	scan.height = 64;
	const double i0 = 4095.0, s = 1.0 / std::log(4095.0);
	// A ramp of known line integrals down the detector column, 0 to 7.56.
	const auto integral = [](int v) { return 0.12 * v; };
	auto set = scan.makeProjections([&](int, int, int v) { return i0 * std::exp(-s * integral(v)); });
	ConeBeamMetadata::get(*set).setI0(i0);
	GlFourierFilter1D filter(*set);
	Properties p;
	p.setParam("Kernel mode", int(GlFourierFilter1D::RamLak));
	p.setParam("Use Parker weights", false);
	filter.configure(&p);
	ASSERT_NE(filter.buildKernel(1.0, true), nullptr) << "one tap, normalised to 1";
	GlImage out(ImageDescriptor(PixelType::Float, 1, 64));
	ASSERT_TRUE(filter.compute(*set->get(0)->gl(), out));
	auto values = TypedImage<float>::create(1, 64, 1, 1);
	ASSERT_TRUE(out.download(*values));
	const MemImage* stored = set->get(0)->mem();
	for (int v = 0; v < 64; ++v)
	{
		// The reference from the stored (float) intensity, in double.
		const double expected = -std::log(stored->valueDouble(size_t(v)) / i0) / s;
		EXPECT_NEAR(values->at(0, v, 0), expected, 1e-5 + 2e-6 * expected) << v;
		EXPECT_NEAR(expected, integral(v), 1e-4 + 1e-6 * integral(v)) << "the fixture stored the ramp " << v;
	}

	// Intensities whose air value is not known are refused, with what to do.
	ConeBeamMetadata::get(*set).setI0(std::nan(""));
	LogRecorder log;
	EXPECT_FALSE(filter.compute(*set->get(0)->gl(), out));
	EXPECT_EQ(filter.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains("Pre-process them with log conversion"));
}
