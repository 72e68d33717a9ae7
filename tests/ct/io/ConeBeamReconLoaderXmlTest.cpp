/*
 * Exercises a loader that is pointed at one file instead of an acquisition folder: an XML
 * parameter file, a native data file, or an XML file that names a native one. One helper writes a
 * small native acquisition to disk and the other takes a finished loader's output and checks it,
 * so both native routes are held to the same result. Each load follows the order setLocation(),
 * compute(), status(), takeOutput(). Taking the output empties the loader, so a set can be checked
 * only through the list that received it.
 */
#include "ct/io/ConeBeamReconLoaderXml.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/Legacy/ProjectionPreProcessing.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ConeBeamReconLoaderExtra.h"
#include "tests/ct/io/ReconLoaderTestUtils.h"

#include "host/core/Log.h"
#include "host/file/OstrelanFile.h"
#include "host/file/OstrelanFileGroup.h"
#include "host/lib/DataList.h"
#include "host/lib/OwningDataList.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace ReconLoaderTest;

namespace
{
	/// A native data file with an acquisition of 5 frames of 6 × 4 (frame k holds 1000 + 100 k), an offset
	/// map, two gain maps, a defect mask and a model-view matrix per frame.
	void writeNativeAcquisition(const std::string& path)
	{
		auto frames = std::make_unique<SharedImageSet>();
		// The clone gives the set a frame of its own, because the one-image set it comes from is a
		// temporary that ends with this statement.
		for (int k = 0; k < 5; ++k)
			frames->add(std::unique_ptr<MemImage>(ProjectionFileTest::oneImage<uint16_t>(6, 4, uint16_t(1000 + 100 * k))->mem(0)->clone()));
		auto offset = ProjectionFileTest::oneImage<float>(6, 4, 10.f);
		auto gain1 = ProjectionFileTest::oneImage<float>(6, 4, 3000.f);
		auto gain2 = ProjectionFileTest::oneImage<float>(6, 4, 1500.f);
		auto mask = ProjectionFileTest::oneImage<unsigned char>(6, 4, 0);
		OstrelanFileGroup group(1234);
		// The group is handed raw pointers while the unique_ptrs above keep ownership, so the
		// images must outlive the save below. Both gain maps share number 3; the offset map and
		// mask have their own.
		group.addData(frames.get(), 1);
		group.addData(offset.get(), 2);
		group.addData(gain1.get(), 3);
		group.addData(gain2.get(), 3);
		group.addData(mask.get(), 4);
		group.properties().subProperties("Config", true)->setParam("bits", 12);
		Properties* data = group.properties().subProperties("Matrices", true)->subProperties("Data", true);
		for (int k = 0; k < 5; ++k)
		{
			// Each matrix is stored under its frame index, "0" to "4", and the x translation
			// equals that index, so no two frames share a model-view matrix.
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = k;
			data->subProperties("ModelView", true)->setParam(std::to_string(k), m);
			// Identity() is only an Eigen expression; eval() turns it into a real matrix to store.
			data->subProperties("Projection", true)->setParam(std::to_string(k), Eigen::Matrix4d::Identity().eval());
		}
		OstrelanFile file(path);
		file.addGroup(&group);
		// A failed assertion leaves only this helper, so the calling test still goes on to its
		// load.
		ASSERT_TRUE(file.save({frames.get(), offset.get(), gain1.get(), gain2.get(), mask.get()})) << file.errorMessage();
	}

	void expectNativeAcquisition(ConeBeamReconLoaderXml& loader, const std::string& location)
	{
		ASSERT_EQ(loader.status(), Algorithm::Success) << location;
		OwningDataList out = loader.takeOutput();
		ASSERT_EQ(out.size(), 1);
		auto* set = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_NE(set, nullptr);
		EXPECT_EQ(set->size(), 5);
		EXPECT_EQ(ConeBeamMetadata::get(*set).geometry().m_modelViewMatrices.size(), 5u);
		std::string filename;
		EXPECT_TRUE(set->properties().param("filename", filename));
		// The recorded name is the location given to the loader: for a parameter file that is the
		// XML path, not the native file it names.
		EXPECT_EQ(filename, location);
		EXPECT_TRUE(loader.takeOutput().empty());
	}
}

TEST(ConeBeamReconLoaderXml, ReadsAParameterFileWhateverTheCaseOfItsExtension)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(6, 1480, 60);
	const std::string calibration = acquisition.inFolder("calibration");
	writeGainMaps(calibration, 1480 * 60);
	Properties parameters("Properties");
	// A step of 2 through 6 frames loads frames 0, 2 and 4, hence the 3 expected below.
	parameters.subProperties("ReconLoader", true)->setParam("loadSkip", 2);
	parameters.subProperties("Calibration", true)->setParam("path", std::string("calibration"));
	parameters.subProperties("Calibration")->setParam("maps", 2);
	const std::string file = acquisition.inFolder("ACQUISITION.XML");
	ASSERT_TRUE(PropertiesIO::saveToXML(parameters, Filesystem::Path(file)));

	LogRecorder log;
	ConeBeamReconLoaderXml loader;
	EXPECT_EQ(loader.supportedFileExtensions(), std::vector<std::string>{"xml"});
	loader.setLocation(file);
	loader.compute();
	ASSERT_EQ(loader.status(), Algorithm::Success);
	EXPECT_TRUE(log.contains("Using 2 gain maps")) << "the relative calibration path is taken in the file's folder";
	OwningDataList out = loader.takeOutput();
	ASSERT_EQ(out.size(), 1);
	EXPECT_EQ(dynamic_cast<SharedImageSet*>(out.get(0))->size(), 3);
	EXPECT_TRUE(loader.takeOutput().empty());
}

TEST(ConeBeamReconLoaderXml, LoadsANativeDataFileDirectlyOrNamedByAParameterFile)
{
	AcquisitionFolder acquisition;
	const std::string native = acquisition.inFolder("acquisition.ost");
	writeNativeAcquisition(native);
	{
		LogRecorder log;
		ConeBeamReconLoaderXml loader;
		loader.setLocation(native);
		loader.compute();
		expectNativeAcquisition(loader, native);
		EXPECT_TRUE(log.contains("Using 2 gain maps"));
	}
	// The parameter file names the native file relative to its own folder.
	Properties parameters;
	parameters.setParam("ostrelan_filename", std::string("acquisition.ost"));
	const std::string file = acquisition.inFolder("named.xml");
	ASSERT_TRUE(PropertiesIO::saveToXML(parameters, Filesystem::Path(file)));
	ConeBeamReconLoaderXml loader;
	loader.setLocation(file);
	loader.compute();
	expectNativeAcquisition(loader, file);
}

TEST(ConeBeamReconLoaderXml, UnreadableFilesLoadNothing)
{
	AcquisitionFolder acquisition;
	ProjectionFileTest::writeFile(acquisition.inFolder("broken.xml"), "<properties name=\"x\"><param");
	ProjectionFileTest::writeFile(acquisition.inFolder("notnative.ost"), "plain text, not a native data file");
	// These cover truncated XML, a native extension on plain text, and a path that does not exist.
	for (const char* name : {"broken.xml", "notnative.ost", "missing.xml"})
	{
		ConeBeamReconLoaderXml loader;
		loader.setLocation(acquisition.inFolder(name));
		loader.compute();
		EXPECT_NE(loader.status(), Algorithm::Success) << name;
		EXPECT_TRUE(loader.takeOutput().empty()) << name;
	}
	Algorithm* created = nullptr;
	// An empty list is accepted because the loader reads from a file and needs no input data. The
	// created instance belongs to the caller.
	EXPECT_TRUE(ConeBeamReconLoaderXml::createCompatible(DataList(), &created));
	delete created;
}
