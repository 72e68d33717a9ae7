/*
 * Builds small DICOM files in a scratch folder, runs DicomSeriesLoader over them and checks frame
 * count, pixel type, spacing, values and order, or for broken input the status and error text. The
 * load helper drives the loader in a fixed order: files, compute, then the first image set of the
 * output. The registry test works on IOD_Registry directly, whose factory list is static and so
 * outlives the test that changes it.
 */
#include "host/dicom/DicomSeriesLoader.h"
#include "host/dicom/IOD_Registry.h"
#include "host/dicom/MultiFrameImageIOD.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/host/dicom/DicomTestFiles.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Ostrelan;
using namespace Ostrelan::Dicom;

namespace
{
	const char* const kDicomSeriesLoaderTestSomeClass = "1.2.826.0.1.3680043.9.7777.1";

	// An empty list names no files: the folder test calls setLocation first and then passes {},
	// while without a location the same call has to end in an error. A failed load comes back as
	// null.
	std::unique_ptr<SharedImageSet> load(const std::vector<std::string>& files, DicomSeriesLoader& loader)
	{
		loader.setFiles(files);
		loader.compute();
		return loader.takeOutput().extractFirstImage();
	}

	bool hasError(const DicomSeriesLoader& loader, const std::string& text)
	{
		for (const Error& e : loader.errors())
			if (e.message.find(text) != std::string::npos)
				return true;
		return false;
	}

	// Frame f starts at f * perFrame in the flat list, so with 12 values per frame, value 2 of
	// frame 1 is values[14]. The loop runs to set.size(), which the caller checks beforehand,
	// since an empty set would pass here. The cast also fails when the pixels are not of type T.
	template <typename T>
	void expectPixels(const SharedImageSet& set, const std::vector<int>& values, int perFrame)
	{
		for (int f = 0; f < set.size(); ++f)
		{
			const auto* image = dynamic_cast<const TypedImage<T>*>(set.mem(f));
			ASSERT_NE(image, nullptr);
			for (int i = 0; i < perFrame; ++i)
				ASSERT_EQ(int((*image)[size_t(i)]), values[size_t(f * perFrame + i)]) << "frame " << f << " value " << i;
		}
	}
}

TEST(DicomSeriesLoader, LoadsTheWrittenPixels)
{
	struct Case
	{
		int bits;
		bool isSigned;
		PixelType type;
	};
	for (const Case& c : {Case{8, false, PixelType::UByte}, Case{8, true, PixelType::Byte}, Case{16, false, PixelType::UShort},
						  Case{16, true, PixelType::Short}})
	{
		SCOPED_TRACE(std::to_string(c.bits) + (c.isSigned ? " signed" : " unsigned"));
		Testing::ScratchFolder folder;
		// The ramp steps by 37 modulo 2^bits, so the 24 values differ and a swapped sample shows.
		// For 8 bits signed it begins -117, -80, -43.
		const std::vector<int> values = Testing::rampValues(3 * 4 * 2, c.bits, c.isSigned);
		Testing::TestInstance instance(kDicomSeriesLoaderTestSomeClass);
		// Pixel spacing in DICOM gives the distance between rows first, then between columns: 0.2
		// becomes y and 0.3 becomes x.
		instance.setPixels(3, 4, 2, c.bits, c.isSigned, values).set(DCM_ImagerPixelSpacing, "0.2\\0.3");
		ASSERT_TRUE(instance.save(folder.file("a.dcm")));

		DicomSeriesLoader loader;
		auto set = load({folder.file("a.dcm")}, loader);
		ASSERT_NE(set, nullptr);
		EXPECT_EQ(loader.status(), Algorithm::Success);
		ASSERT_EQ(set->size(), 2);
		const ImageDescriptor& d = set->mem(0)->descriptor();
		EXPECT_EQ(d.pixelType, c.type);
		EXPECT_EQ(d.width, 4);
		EXPECT_EQ(d.height, 3);
		EXPECT_DOUBLE_EQ(d.spacing.x(), 0.3);
		EXPECT_DOUBLE_EQ(d.spacing.y(), 0.2);
		if (c.type == PixelType::UByte)
			expectPixels<uint8_t>(*set, values, 12);
		else if (c.type == PixelType::Byte)
			expectPixels<int8_t>(*set, values, 12);
		else if (c.type == PixelType::UShort)
			expectPixels<uint16_t>(*set, values, 12);
		else
			expectPixels<int16_t>(*set, values, 12);
	}
}

TEST(DicomSeriesLoader, LoadsEveryFileOfAFolderInNameOrder)
{
	Testing::ScratchFolder folder;
	for (int i = 0; i < 3; ++i)
	{
		Testing::TestInstance instance(kDicomSeriesLoaderTestSomeClass);
		instance.setPixels(2, 2, 1, 8, false, {i, i, i, i}).set(DCM_PixelSpacing, "0.5\\0.5");
		ASSERT_TRUE(instance.save(folder.file("f" + std::to_string(i) + ".dcm")));
	}
	DicomSeriesLoader loader;
	loader.setLocation(folder.path());
	auto set = load({}, loader);
	ASSERT_NE(set, nullptr);
	ASSERT_EQ(set->size(), 3);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(set->mem(i)->valueDouble(0), i);
	EXPECT_EQ(set->matrix(2), Eigen::Matrix4d::Identity());
}

TEST(DicomSeriesLoader, RefusesPixelDataThatDoesNotFitItsSizes)
{
	Testing::ScratchFolder folder;
	Testing::TestInstance shortData(kDicomSeriesLoaderTestSomeClass);
	shortData.setPixels(4, 4, 2, 16, false, Testing::rampValues(32, 16, false));
	// Two frames of 4 x 4 words are 64 bytes; a frame count of 3 needs 96.
	shortData.set(DCM_NumberOfFrames, "3");
	ASSERT_TRUE(shortData.save(folder.file("short.dcm")));
	Testing::TestInstance colour(kDicomSeriesLoaderTestSomeClass);
	// Twelve bytes are what 2 x 2 pixels of 3 samples take, so the length fits and the samples per
	// pixel set this file apart.
	colour.setPixels(2, 2, 1, 8, false, std::vector<int>(12, 1)).dataset().putAndInsertUint16(DCM_SamplesPerPixel, 3);
	ASSERT_TRUE(colour.save(folder.file("colour.dcm")));
	{
		std::ofstream(folder.file("text.dcm")) << "not a DICOM file";
	}

	for (const char* name : {"short.dcm", "colour.dcm", "text.dcm", "missing.dcm"})
	{
		SCOPED_TRACE(name);
		DicomSeriesLoader loader;
		EXPECT_EQ(load({folder.file(name)}, loader), nullptr);
		EXPECT_EQ(loader.status(), Algorithm::InvalidInput);
		EXPECT_FALSE(loader.errors().empty());
	}
	DicomSeriesLoader loader;
	load({folder.file("short.dcm")}, loader);
	EXPECT_TRUE(hasError(loader, "Pixel Data is shorter than Rows x Columns x Number of Frames"));
	DicomSeriesLoader none;
	EXPECT_EQ(load({}, none), nullptr);
	EXPECT_TRUE(hasError(none, "No DICOM files given"));
}

TEST(DicomRegistry, AsksFactoriesInOrderAndFallsBackToTheHostClasses)
{
	Testing::TestInstance instance(kDicomSeriesLoaderTestSomeClass);
	DcmDataset& dataset = instance.dataset();
	EXPECT_NE(dynamic_cast<MultiFrameImageIOD*>(IOD_Registry::createIOD(dataset, kDicomSeriesLoaderTestSomeClass).get()), nullptr);
	EXPECT_NE(IOD_Registry::createContainer(dataset, kDicomSeriesLoaderTestSomeClass), nullptr);

	// A distinct type with inherited constructors, so that a cast tells the factory's object from
	// the host's own MultiFrameImageIOD.
	struct Marked : MultiFrameImageIOD
	{
		using MultiFrameImageIOD::MultiFrameImageIOD;
	};
	// The size is kept so that the resize at the end can drop the two factories added here from
	// the static list.
	const size_t loaders = IOD_Registry::m_loaderFactories.size();
	// Null means that this factory declines, and the registry has to ask the next one.
	IOD_Registry::m_loaderFactories.push_back([](DcmDataset&, const std::string&) -> IOD* { return nullptr; });
	IOD_Registry::m_loaderFactories.push_back(
		[](DcmDataset& d, const std::string& uid) -> IOD* { return new Marked(d, uid); });
	auto iod = IOD_Registry::createIOD(dataset, kDicomSeriesLoaderTestSomeClass);
	EXPECT_NE(dynamic_cast<Marked*>(iod.get()), nullptr);
	EXPECT_EQ(iod->sopClassUid(), kDicomSeriesLoaderTestSomeClass);
	EXPECT_FALSE(iod->save(*IOD_Registry::createContainer(dataset, kDicomSeriesLoaderTestSomeClass), 0, 1));
	ASSERT_FALSE(iod->errors().empty());
	EXPECT_EQ(iod->errors().back().message, "Saving DICOM data is not supported");
	IOD_Registry::m_loaderFactories.resize(loaders);
}
