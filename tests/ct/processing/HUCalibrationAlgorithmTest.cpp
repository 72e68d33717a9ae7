#include "ct/processing/HUCalibrationAlgorithm.h"
#include "ct/processing/HULookupTable.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	using Pairs = HUCalibrationAlgorithm::PairList;

	/// A CT set of one w × 1 × 1 image holding the values.
	template <typename T>
	std::unique_ptr<SharedImageSet> makeVolumeInHUCalibrationAlgorithmTest(const std::vector<T>& values, int slices = 1)
	{
		auto image = std::make_unique<TypedImage<T>>(int(values.size()), 1, slices);
		for (int z = 0; z < slices; ++z)
			std::copy(values.begin(), values.end(), image->pointer() + z * values.size());
		auto set = std::make_unique<SharedImageSet>(std::unique_ptr<MemImage>(std::move(image)));
		set->setModality(Data::CT);
		return set;
	}

	std::vector<uint16_t> run(HUCalibrationAlgorithm& hu)
	{
		hu.compute();
		EXPECT_EQ(hu.status(), Algorithm::Success);
		OwningDataList list = hu.takeOutput();
		auto set = list.extractFirstImage();
		if (!set)
			return {};
		const auto* image = dynamic_cast<const TypedImage<uint16_t>*>(set->mem(0));
		EXPECT_NE(image, nullptr);
		return image ? std::vector<uint16_t>(image->pointer(), image->pointer() + image->size()) : std::vector<uint16_t>{};
	}

	std::string writeTemp(const std::string& name, const std::string& text)
	{
		const std::string path = (std::filesystem::temp_directory_path() / name).string();
		std::ofstream(path) << text;
		return path;
	}
}

TEST(HUCalibration, FloatVolumeWithTheInitialMapping)
{
	// The initial float mapping is 0 → −1024 HU and 4 → 15359 HU, so 1 → 3071.75 HU.
	auto set = makeVolumeInHUCalibrationAlgorithmTest<float>({0.f, 1.f, -1.f, 4.f, 10.f});
	HUCalibrationAlgorithm hu(*set);
	EXPECT_EQ(hu.p_valueToHUmapping.value(), (Pairs{{0.0, -1024.0}, {4.0, 15359.0}}));
	EXPECT_EQ(run(hu), (std::vector<uint16_t>{0, 16383, 0, 65532, 65532}));

	hu.p_convertTo12Bit = true;
	EXPECT_EQ(run(hu), (std::vector<uint16_t>{0, 4095, 0, 4095, 4095}));
}

TEST(HUCalibration, IntegerVolumeMappingsAndClamps)
{
	auto set = makeVolumeInHUCalibrationAlgorithmTest<int16_t>({-2000, -1024, -500, 0, 500, 1000, 3000, 20000});
	HUCalibrationAlgorithm hu(*set);
	EXPECT_EQ(hu.p_valueToHUmapping.value(), (Pairs{{-1024.0, -1024.0}, {15359.0, 15359.0}}));
	hu.p_valueToHUmapping = Pairs{{-1000.0, -1500.0}, {0.0, 0.0}, {1000.0, 20000.0}};
	// Below the first pair: its HU (−1500, clamped to −1024); a pair's value gives its HU; between pairs
	// linear; above the last pair its HU (20000, clamped to 15359.75 → 65535).
	struct Case
	{
		int index;
		double hu;
	};
	const std::vector<uint16_t> out = run(hu);
	ASSERT_EQ(out.size(), 8u);
	const Case cases[] = {{0, -1024}, {1, -1024}, {2, -750}, {3, 0}, {4, 10000}, {5, 15359.75}, {6, 15359.75}, {7, 15359.75}};
	for (const Case& c : cases)
		EXPECT_EQ(out[size_t(c.index)], uint16_t((c.hu + 1024.0) * 4.0)) << "element " << c.index;

	hu.p_convertTo12Bit = true;
	const std::vector<uint16_t> out12 = run(hu);
	EXPECT_EQ(out12[2], uint16_t(-750 + 1024));
	EXPECT_EQ(out12[4], 4095);
}

TEST(HUCalibration, OutputImageAndFocusedFrame)
{
	auto set = makeVolumeInHUCalibrationAlgorithmTest<float>({0.f, 1.f}, 2);
	auto second = std::make_unique<TypedImage<float>>(3, 1, 1);
	second->pointer()[0] = 4.f;
	set->add(std::unique_ptr<MemImage>(std::move(second)));
	set->setFocus(1);
	HUCalibrationAlgorithm hu(*set);
	hu.compute();
	ASSERT_EQ(hu.status(), Algorithm::Success);
	OwningDataList list = hu.takeOutput();
	auto out = list.extractFirstImage();
	ASSERT_TRUE(out);
	ASSERT_EQ(out->size(), 1);
	EXPECT_EQ(out->modality(), Data::CT);
	const ImageDescriptor& d = out->get(0)->descriptor();
	EXPECT_EQ(d.pixelType, PixelType::UShort);
	EXPECT_EQ(d.width, 3);
	EXPECT_EQ(d.shift, 1024.0);
	EXPECT_EQ(d.scale, 4.0);
	EXPECT_EQ(dynamic_cast<const TypedImage<uint16_t>*>(out->mem(0))->pointer()[0], 65532);
	// Taken once: the algorithm keeps nothing.
	EXPECT_TRUE(hu.takeOutput().empty());
}

TEST(HUCalibration, SplineFollowsThePairs)
{
	auto set = makeVolumeInHUCalibrationAlgorithmTest<float>({0.f, 1.f, 2.f, 0.5f, 1.5f});
	HUCalibrationAlgorithm hu(*set);
	hu.p_valueToHUmapping = Pairs{{0.0, -1000.0}, {1.0, 0.0}, {2.0, 2000.0}};
	hu.p_useSplineInterp = true;
	const std::vector<uint16_t> out = run(hu);
	ASSERT_EQ(out.size(), 5u);
	EXPECT_EQ(out[0], uint16_t(24 * 4));
	EXPECT_EQ(out[1], uint16_t(1024 * 4));
	EXPECT_EQ(out[2], uint16_t(3024 * 4));
	// Between the pairs the curve is monotone, like the data.
	EXPECT_GT(out[3], out[0]);
	EXPECT_LT(out[3], out[1]);
	EXPECT_GT(out[4], out[1]);
	EXPECT_LT(out[4], out[2]);
}

TEST(HULookupTable, ParsingTable)
{
	const Pairs three = {{0, -1024}, {1, 0}, {2, 1024}};
	struct Case
	{
		const char* text;
		Pairs pairs;
	};
	const Case cases[] = {
		{"0 -1024\n1 0\n2 1024\n", three},
		{"0 -1024 1 0 2 1024", three},
		{"0\t-1024\r\n1 0\n\n2 1024 7", three},
		{"value HU\n0 -1024\n1 0\n", {}},
		{"0 -1024\n# comment\n1 0\n", {{0, -1024}}},
		{"0, -1024\n", {}},
		{"0 -1024, 1 0\n", {{0, -1024}}},
		{"+1.5e2 2.5E-1 -.5 3.", {{150, 0.25}, {-0.5, 3}}},
		{"", {}},
	};
	for (const Case& c : cases)
		EXPECT_EQ(HULookupTable::parse(c.text), c.pairs) << c.text;
	EXPECT_TRUE(HULookupTable::load("/nonexistent/lut.txt").empty());
}

TEST(HUCalibration, LutFileReplacesTheMapping)
{
	const std::string path = writeTemp("i21_hu_lut.txt", "0 -1024\n1 0\n2 1024\n");
	auto set = makeVolumeInHUCalibrationAlgorithmTest<float>({0.f, 0.5f, 2.f});
	HUCalibrationAlgorithm hu(*set);
	hu.p_lutFile = path;
	LogRecorder log;
	EXPECT_EQ(run(hu), (std::vector<uint16_t>{0, 512 * 4, 2048 * 4}));
	EXPECT_TRUE(log.contains(2, "CT.Calibration.HUCalibration", "LUT file given. Additional \"Hounsfield unit mappings\" will be ignored."));
	EXPECT_TRUE(log.contains(2, "CT.Calibration.HUCalibration", "Loaded LUT from " + path));
	// The pairs read stay in the mapping.
	EXPECT_EQ(hu.p_valueToHUmapping.value(), (Pairs{{0, -1024}, {1, 0}, {2, 1024}}));
	std::remove(path.c_str());
}

TEST(HUCalibration, TooFewPairsFailWithTheMessage)
{
	const std::string header = writeTemp("i21_hu_header.txt", "value HU\n0 -1024\n1 0\n");
	struct Case
	{
		std::string lut;
		Pairs mapping;
	};
	const Case cases[] = {{"/nonexistent/i21/lut.txt", {{0, 0}, {1, 1}}}, {header, {{0, 0}, {1, 1}}}, {"", {{0, 0}}}, {"", {}}};
	for (const Case& c : cases)
	{
		auto set = makeVolumeInHUCalibrationAlgorithmTest<float>({0.f});
		HUCalibrationAlgorithm hu(*set);
		hu.p_valueToHUmapping = c.mapping;
		hu.p_lutFile = c.lut;
		LogRecorder log;
		hu.compute();
		EXPECT_EQ(hu.status(), 1) << c.lut;
		EXPECT_TRUE(log.contains(4, "HUCalibrationAlgorithm", "At least to calibration pairs are required")) << c.lut;
		EXPECT_TRUE(hu.takeOutput().empty());
		if (!c.lut.empty())
		{
			EXPECT_TRUE(hu.p_valueToHUmapping.value().empty());
			EXPECT_TRUE(log.contains(2, "CT.Calibration.HUCalibration", "Loaded LUT from " + c.lut));
		}
	}
	std::remove(header.c_str());
}

// Pairs out of order are refused with the place where the order breaks, from a LUT file as well.
TEST(HUCalibration, PairsOutOfOrderFailWithTheMessage)
{
	const std::string lut = writeTemp("i21_hu_descending.txt", "0.2 0\n0 -1000\n");
	struct Case
	{
		std::string lut;
		Pairs mapping;
		std::string message;
	};
	const Case cases[] = {{"", {{0.2, 0}, {0.0, -1000}}, "pair 2 (0) follows 0.2"},
		{"", {{0.0, -1000}, {0.5, 0}, {0.4, 500}}, "pair 3 (0.4) follows 0.5"}, {lut, {}, "pair 2 (0) follows 0.2"}};
	for (const Case& c : cases)
	{
		auto set = makeVolumeInHUCalibrationAlgorithmTest<float>({0.f, 0.1f, 0.2f});
		HUCalibrationAlgorithm hu(*set);
		hu.p_valueToHUmapping = c.mapping;
		hu.p_lutFile = c.lut;
		LogRecorder log;
		hu.compute();
		EXPECT_EQ(hu.status(), 1) << c.message;
		EXPECT_TRUE(log.contains(4, "HUCalibrationAlgorithm", "The calibration pairs must be in ascending order of value: " + c.message))
			<< (log.records().empty() ? std::string("no message") : log.records().back().text);
		EXPECT_TRUE(hu.takeOutput().empty());
	}
	std::remove(lut.c_str());
}

TEST(HUCalibration, DeprecatedKeysWinWithTheirWarnings)
{
	auto set = makeVolumeInHUCalibrationAlgorithmTest<float>({0.f});
	HUCalibrationAlgorithm hu(*set);
	Properties p;
	p.setParam("valueToHUmapping", Pairs{{0, 0}, {1, 1}});
	p.setParam("Hounsfield unit mappings", Pairs{{0, -1024}, {2, 1024}});
	p.setParam("Hounsfield LUT", std::string("old.txt"));
	p.setParam("useSplineInterpolation", true);
	LogRecorder log;
	hu.configure(&p);
	EXPECT_EQ(hu.p_valueToHUmapping.value(), (Pairs{{0, -1024}, {2, 1024}}));
	EXPECT_EQ(hu.p_lutFile.value(), "old.txt");
	EXPECT_TRUE(hu.p_useSplineInterp.value());
	EXPECT_TRUE(log.contains(3, "CT.Calibration.HUCalibration",
		"Deprecated parameter detected: \"Hounsfield unit mappings\". Please use \"valueToHUmapping\" instead."));
	EXPECT_TRUE(log.contains(3, "CT.Calibration.HUCalibration",
		"Deprecated parameter detected: \"Hounsfield LUT\". Please use \"lutFile\" instead."));
	EXPECT_TRUE(log.contains(3, "CT.Calibration.HUCalibration",
		"Deprecated parameter detected: \"useSplineInterpolation\". Please use \"useSplineInterp\" instead."));
}

TEST(HUCalibration, ConfigurationAndCompatibility)
{
	auto set = makeVolumeInHUCalibrationAlgorithmTest<float>({0.f}, 2);
	HUCalibrationAlgorithm hu(*set);
	Properties p;
	hu.configuration(&p);
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"convertTo12Bit", "lutFile", "useSplineInterp", "valueToHUmapping"}));
	EXPECT_EQ(p.paramType("lutFile"), 10);
	EXPECT_EQ(p.paramAttributes("lutFile"),
		(Properties::Attributes{{"filter", "Any files (*);;Text files (*.txt)"}, {"type", "OpenFile"}}));
	EXPECT_STREQ(HUCalibrationAlgorithm::kId, "HUCalibration");
	EXPECT_STREQ(HUCalibrationAlgorithm::kMenuPath, "CT;Hounsfield Calibration");

	DataList one({set.get()});
	Algorithm* created = nullptr;
	EXPECT_TRUE(HUCalibrationAlgorithm::createCompatible(one, &created));
	ASSERT_NE(created, nullptr);
	delete created;
	auto other = makeVolumeInHUCalibrationAlgorithmTest<float>({0.f}, 2);
	EXPECT_FALSE(HUCalibrationAlgorithm::createCompatible(DataList({set.get(), other.get()})));
	set->setModality(Data::XRay);
	EXPECT_FALSE(HUCalibrationAlgorithm::createCompatible(one));
}
