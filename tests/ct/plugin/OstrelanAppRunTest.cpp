// The command-line host's `run` on real files: settings from key=value pairs and settings files, every
// kind of bad input refused with a message naming it, and no output file left behind by a failure. Each
// way the process ends is checked once with the host's process; the other cases run its commands here.

#include "tests/ct/plugin/AppTestUtils.h"

#include "app/CommandLine.h"
#include "app/RunCommand.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/io/ScopedConeBeamBlock.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/core/Filesystem.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/file/OstrelanFile.h"
#include "host/lib/DataList.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/MemImage.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <QColor>
#include <QImage>
#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::AppTest;

namespace
{
	class OstrelanAppRun : public ProgramTest
	{
	protected:
		void SetUp() override
		{
			ProgramTest::SetUp();
			if (IsSkipped())
				return;
			writeVolume(path("volume.ost"), Data::CT);
			writeVolume(path("xray.ost"), Data::XRay);
		}

		/// A 4³ float volume whose voxel i holds i / 63 (so 0 at the first voxel and 1 at the last).
		static void writeVolume(const std::string& file, Data::Modality modality)
		{
			auto image = MemImage::create(ImageDescriptor(PixelType::Float, 4, 4, 4));
			auto* values = static_cast<float*>(image->data());
			for (int i = 0; i < 64; ++i)
				values[i] = float(i) / 63.0f;
			SharedImageSet set(std::move(image));
			set.setModality(modality);
			ASSERT_TRUE(OstrelanFile(file).save({&set}));
		}

		Outcome run(const std::string& args) const { return runShell(kApp + " " + args); }

		Outcome runShell(const std::string& command) const { return AppTest::runShell(command, path("output")); }

		/// The stored values of the first image of a native file.
		static std::vector<double> storedValues(const std::string& file)
		{
			DataList list;
			OstrelanFile reader(file);
			EXPECT_TRUE(reader.load(list)) << reader.errorMessage();
			SharedImageSet* set = list.getImage();
			std::vector<double> v;
			if (!set || !set->mem(0))
				return v;
			for (size_t i = 0; i < set->mem(0)->size(); ++i)
				v.push_back(set->mem(0)->valueDouble(i));
			return v;
		}
	};
}

TEST_F(OstrelanAppRun, RunsACatalogueAlgorithmWithSettingsAndSavesItsOutput)
{
	const std::string out = path("hu.ost");
	const Outcome o = run("run HUCalibration convertTo12Bit=1 --in " + path("volume.ost") + " --out " + out);
	ASSERT_EQ(o.exitCode, 0) << o.err;
	EXPECT_NE(o.out.find("running CT.HUCalibration"), std::string::npos) << o.out;
	// The float curve maps 0 to -1024 HU and 4 to 15359 HU; the 12-bit store holds HU + 1024, clamped
	// at 4095. So 0 stores 0 and 1 stores 4095.
	const std::vector<double> v = storedValues(out);
	ASSERT_EQ(v.size(), 64u);
	EXPECT_EQ(v.front(), 0.0);
	EXPECT_EQ(v.back(), 4095.0);

	// The same setting from a settings file gives the same file content.
	Properties settings("HUCalibration");
	settings.setParam("convertTo12Bit", true);
	ASSERT_TRUE(PropertiesIO::saveToXML(settings, Filesystem::Path(path("settings.xml"))));
	const Outcome f = runHere("run CT.HUCalibration --settings " + path("settings.xml") + " --in " + path("volume.ost") +
						  " --out " + path("hu2.ost"));
	ASSERT_EQ(f.exitCode, 0) << f.err;
	EXPECT_EQ(storedValues(path("hu2.ost")), v);

	// Chained in one call: the second step takes the first one's output.
	const Outcome c = runHere("run HUCalibration --in " + path("volume.ost") + " --then HUCalibration --out " + path("chain.ost"));
	ASSERT_EQ(c.exitCode, 0) << c.err;
	EXPECT_EQ(storedValues(path("chain.ost")).size(), 64u);
}

// A reconstruction of one slice is held as a 2-D image; it is calibrated like a volume.
TEST_F(OstrelanAppRun, CalibratesAOneSliceVolume)
{
	auto image = MemImage::create(ImageDescriptor(PixelType::Float, 4, 4, 1));
	auto* values = static_cast<float*>(image->data());
	for (int i = 0; i < 16; ++i)
		values[i] = float(i) / 15.0f;
	SharedImageSet set(std::move(image));
	set.setModality(Data::CT);
	ASSERT_TRUE(OstrelanFile(path("slice.ost")).save({&set}));
	const Outcome o = runHere("run HUCalibration convertTo12Bit=1 --in " + path("slice.ost") + " --out " + path("slice-hu.ost"));
	ASSERT_EQ(o.exitCode, 0) << o.err;
	// The float curve: 0 → −1024 HU (stored 0), 1 → 3071.75 HU (stored 4095 in 12 bits).
	const std::vector<double> v = storedValues(path("slice-hu.ost"));
	ASSERT_EQ(v.size(), 16u);
	EXPECT_EQ(v.front(), 0.0);
	EXPECT_EQ(v.back(), 4095.0);
}

// Two cone-beam files in, one combined set out: the frames and each frame's projection survive the file.
TEST_F(OstrelanAppRun, CombinesConeBeamFilesIntoOne)
{
	const CT::TestSets::ScopedConeBeamBlock block;
	auto a = CT::TestSets::makeProjections(2), b = CT::TestSets::makeProjections(3);
	CT::ConeBeamMetadata::get(*a).geometry() = CT::TestSets::legacyGeometry();
	CT::ConeBeamMetadata::get(*b).geometry() = CT::TestSets::legacyGeometry(8.0, 6.0, true);
	ASSERT_TRUE(OstrelanFile(path("a.ost")).save({a.get()}));
	ASSERT_TRUE(OstrelanFile(path("b.ost")).save({b.get()}));

	const Outcome o = runHere("run CombineConeBeamData --in " + path("a.ost") + " --in " + path("b.ost") + " --out " + path("ab.ost"));
	ASSERT_EQ(o.exitCode, 0) << o.err;
	DataList list;
	OstrelanFile reader(path("ab.ost"));
	ASSERT_TRUE(reader.load(list)) << reader.errorMessage();
	SharedImageSet* combined = list.getImage();
	ASSERT_TRUE(combined && CT::Utils::isConeBeamData(*combined));
	ASSERT_EQ(combined->size(), 5);
	const CT::ConeBeamGeometry& G = CT::ConeBeamMetadata::get(*combined).geometry();
	for (int k = 0; k < 5; ++k)
	{
		const SharedImageSet& input = k < 2 ? *a : *b;
		const int j = k < 2 ? k : k - 2;
		const Eigen::Matrix4d expected = CT::ConeBeamMetadata::get(input).geometry().matrix(j, input.size());
		EXPECT_LE((G.matrix(k, 5) - expected).norm(), 1e-9 * expected.norm()) << "frame " << k;
	}
}

// The legacy geometry entry works in place: a matrix file named by "matrices" is loaded into the
// projections' geometry, which is what the saved file then carries.
TEST_F(OstrelanAppRun, ConeBeamGeometryLoadsAMatrixFileIntoTheSavedGeometry)
{
	const CT::TestSets::ScopedConeBeamBlock block;
	constexpr int w = 32, h = 24, frames = 6;
	auto projections = CT::TestSets::makeProjections(frames, w, h);
	ASSERT_TRUE(OstrelanFile(path("projections.ost")).save({projections.get()}));
	// One camera per frame on a circle of 400 mm, 800 mm from the detector, 1 mm pixels.
	std::vector<Eigen::Matrix<double, 3, 4>> cameras;
	{
		std::ofstream file(path("P_CV.txt"));
		file.precision(17);
		for (int i = 0; i < frames; ++i)
		{
			const double a = -i * 0.5;
			Eigen::Matrix3d K, R;
			K << 800.0, 0, (w - 1) / 2.0, 0, 800.0, (h - 1) / 2.0, 0, 0, 1;
			const Eigen::Vector3d z(-std::cos(a), -std::sin(a), 0), y(0, 0, -1);
			R.row(0) = y.cross(z);
			R.row(1) = y;
			R.row(2) = z;
			Eigen::Matrix<double, 3, 4> P;
			P << R, -R * (400.0 * Eigen::Vector3d(std::cos(a), std::sin(a), 0));
			cameras.push_back(K * P);
			for (int k = 0; k < 12; ++k)
				file << " " << cameras.back()(k / 4, k % 4);
			file << "\n";
		}
	}
	const Outcome o = runHere("run ConeBeamGeometry --in " + path("projections.ost") + " matrices=" + path("P_CV.txt") +
						  " --out " + path("loaded.ost"));
	ASSERT_EQ(o.exitCode, 0) << o.err;
	EXPECT_NE(o.out.find("running CT.ConeBeamGeometry"), std::string::npos) << o.out;

	DataList list;
	OstrelanFile reader(path("loaded.ost"));
	ASSERT_TRUE(reader.load(list)) << reader.errorMessage();
	SharedImageSet* set = list.getImage();
	ASSERT_TRUE(set && CT::Utils::isConeBeamData(*set));
	const CT::ConeBeamGeometry& G = CT::ConeBeamMetadata::get(*set).geometry();
	ASSERT_EQ(G.m_projMatrices.size(), size_t(frames));
	const auto normalised = [](const Eigen::MatrixXd& m) {
		Eigen::Index r, c;
		m.cwiseAbs().maxCoeff(&r, &c);
		return Eigen::MatrixXd(m / (m.norm() * (m(r, c) < 0 ? -1.0 : 1.0)));
	};
	for (int i = 0; i < frames; ++i)
	{
		const Eigen::Matrix4d gl = G.m_projMatrices[size_t(i)] * G.m_modelViewMatrices[size_t(i)];
		const Eigen::MatrixXd loaded = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(gl, w, h);
		EXPECT_TRUE(normalised(loaded).isApprox(normalised(cameras[size_t(i)]), 1e-9)) << "frame " << i;
	}
	// The saved settings were passed through unchanged: the file's stored matrices are not switched on.
	EXPECT_EQ(G.m_useMatrices, CT::ConeBeamMetadata::get(*projections).geometry().m_useMatrices);
}

// Without a window of its own, `slices` shows the grey window of the first file's display options, and
// the range of the values when that file has none or only the placeholder a reconstruction writes.
TEST_F(OstrelanAppRun, SlicesTakeTheWindowOfTheDisplayOptions)
{
	// The volume saved again under another name with the given level and window in its display options.
	auto saveWindowed = [&](const std::string& name, double level, double window) {
		DataList list;
		OstrelanFile reader(path("volume.ost"));
		ASSERT_TRUE(reader.load(list)) << reader.errorMessage();
		SharedImageSet* set = list.getImage();
		ASSERT_NE(set, nullptr);
		auto& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set);
		options.setLevel(level);
		options.setWindow(window);
		ASSERT_TRUE(OstrelanFile(path(name)).save({set}));
	};
	saveWindowed("windowed.ost", 0.5, 0.5);
	ASSERT_FALSE(HasFatalFailure());
	const Outcome windowed = runHere("slices " + path("windowed.ost") + " " + path("volume.ost") + " --png " + path("w.png"));
	ASSERT_EQ(windowed.exitCode, 0) << windowed.err;
	EXPECT_NE(windowed.out.find("grey window 0.25 to 0.75"), std::string::npos) << windowed.out;

	const Outcome plain = runHere("slices " + path("volume.ost") + " " + path("windowed.ost") + " --png " + path("p.png"));
	ASSERT_EQ(plain.exitCode, 0) << plain.err;
	EXPECT_NE(plain.out.find("grey window 0 to 1"), std::string::npos) << plain.out;

	// Level 0 / window 1, what a reconstruction writes into its volume before anyone windows it, is no
	// window of its own: the range of the values, not -0.5 to 0.5.
	saveWindowed("reconstructed.ost", 0.0, 1.0);
	ASSERT_FALSE(HasFatalFailure());
	const Outcome unwindowed = runHere("slices " + path("reconstructed.ost") + " --png " + path("r.png"));
	ASSERT_EQ(unwindowed.exitCode, 0) << unwindowed.err;
	EXPECT_NE(unwindowed.out.find("grey window 0 to 1"), std::string::npos) << unwindowed.out;
}

// The three central slices of the 4³ volume (voxel i holds i / 63), zoomed eight times, in the grey window
// of the whole range: every voxel block shows round(255 · i / 63), with i worked out by hand for each view
// (axial z = 2; coronal y = 2 and sagittal x = 2, both with the top slice at the top).
TEST_F(OstrelanAppRun, SlicesWriteTheGreyLevelsOfTheVoxels)
{
	const Outcome o = run("slices " + path("volume.ost") + " --png " + path("grey.png") + " --scale 8");
	ASSERT_EQ(o.exitCode, 0) << o.err;
	const QImage png(QString::fromStdString(path("grey.png")));
	ASSERT_FALSE(png.isNull());
	// Three 32-pixel panels, 4 pixels apart, under a 16-pixel label row.
	ASSERT_EQ(png.width(), 160);
	ASSERT_EQ(png.height(), 16 + 32);
	const auto voxel = [](int view, int col, int row) {
		switch (view)
		{
		case 0: return 2 * 16 + row * 4 + col;		 // axial: x = col, y = row, z = 2
		case 1: return (3 - row) * 16 + 2 * 4 + col; // coronal: x = col, y = 2, z = 3 - row
		default: return (3 - row) * 16 + col * 4 + 2; // sagittal: x = 2, y = col, z = 3 - row
		}
	};
	for (int view = 0; view < 3; ++view)
		// Block row 0 lies partly under the view's name; its other rows show nothing but voxels.
		for (int row = 1; row < 4; ++row)
			for (int col = 0; col < 4; ++col)
			{
				const int grey = int(std::lround(255.0 * voxel(view, col, row) / 63.0));
				for (const auto& [dx, dy] : {std::pair{6, 5}, std::pair{7, 7}})
				{
					const int x = view * 36 + col * 8 + dx, y = 16 + row * 8 + dy;
					ASSERT_EQ(png.pixel(x, y), qRgb(grey, grey, grey)) << "view " << view << " voxel " << col << "," << row;
				}
			}
}

TEST_F(OstrelanAppRun, BadInputIsRefusedWithAMessageAndLeavesNoOutput)
{
	{
		std::ofstream damaged(path("damaged.ost"), std::ios::binary);
		const std::string good = readFile(path("volume.ost"));
		damaged << good.substr(0, good.size() / 2);
	}
	Properties badSettings("HUCalibration");
	badSettings.setParam("noSuchKey", 3);
	ASSERT_TRUE(PropertiesIO::saveToXML(badSettings, Filesystem::Path(path("bad-settings.xml"))));
	{
		std::ofstream notXml(path("not-xml.xml"));
		notXml << "this is not a settings file";
	}
	const std::string vol = " --in " + path("volume.ost");
	const std::string out = " --out " + path("out.ost");
	struct Case
	{
		std::string args;
		std::string message;
		int exitCode = 1;
	};
	// A setting the algorithm does not take is a bad argument (exit code 2); anything else that goes
	// wrong is a failure (1).
	const Case cases[] = {
		{"run NoSuchAlgorithm" + vol + out, "unknown algorithm id \"NoSuchAlgorithm\""},
		{"run HUCalibration --in " + path("missing.ost") + out, "input file \"" + path("missing.ost") + "\" does not exist"},
		{"run HUCalibration --in " + path("damaged.ost") + out, "cannot load \"" + path("damaged.ost") + "\""},
		{"run HUCalibration --in " + path("xray.ost") + out, "algorithm \"CT.HUCalibration\" does not accept its inputs (volume)"},
		{"run HUCalibration bogus=1" + vol + out, "algorithm \"CT.HUCalibration\" has no setting \"bogus\"", 2},
		{"run HUCalibration convertTo12Bit=maybe" + vol + out,
		 "algorithm \"CT.HUCalibration\": setting \"convertTo12Bit\": \"maybe\" is not a valid value", 2},
		{"run HUCalibration --settings " + path("bad-settings.xml") + vol + out,
		 "has no setting \"noSuchKey\"", 2},
		{"run HUCalibration --settings " + path("not-xml.xml") + vol + out, "cannot read settings file", 2},
		{"run HUCalibration --settings " + path("missing.xml") + vol + out, "settings file \"" + path("missing.xml") + "\" does not exist", 2},
		{"run HUCalibration" + vol + " --out " + path("no/such/folder/out.ost"), "folder \"" + path("no/such/folder") + "\" does not exist"},
		{"run HUCalibration" + vol + " --out " + m_dir, "it is a folder"},
		{"run HUCalibration lutFile=" + path("missing.lut") + vol + out, "CT.HUCalibration failed with status 1"},
		// Calibration pairs and a grid tolerance that are not finite numbers are refused as settings.
		{"run HUCalibration 'valueToHUmapping=nan -1000; 1 0'" + vol + out,
		 "setting \"valueToHUmapping\": number 1 of \"nan -1000; 1 0\" is not a number (NaN)", 2},
		{"run HUCalibration 'valueToHUmapping=0 -1000; 0 0; 1 1000'" + vol + out, "setting \"valueToHUmapping\": the algorithm refused", 2},
		{"run GridBasedDistortionCorrection maxRelativeDistortion=nan --in " + path("xray.ost") + out,
		 "setting \"maxRelativeDistortion\": \"nan\" is not a number (NaN)", 2},
		// Sizes beyond the GPU or the machine are refused before anything is allocated or saved.
		{"run SheppLogan dim=100000" + out, "setting \"dim\": the algorithm refused \"100000\"", 2},
		{"run ConeBeamSimulation geometryPreset=FullScan projType=LogConverted width=100000 height=100000 frames=8" + vol + out,
		 "setting \"width\" does not fit the other settings of CT.ConeBeamSimulation: the frames are 100000 x 100000 pixels; the GPU "
		 "holds images of at most ", 2},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.args);
		const Outcome o = runHere(c.args);
		EXPECT_EQ(o.exitCode, c.exitCode);
		EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
		EXPECT_FALSE(std::filesystem::exists(path("out.ost")));
		EXPECT_FALSE(std::filesystem::exists(path("out.ost.partial")));
	}

	// The process: a failed run ends with exit code 1 and the message, and leaves an existing output file
	// as it was.
	const std::string existing = "keep me";
	{
		std::ofstream keep(path("out.ost"));
		keep << existing;
	}
	const Outcome failed = run("run HUCalibration lutFile=" + path("missing.lut") + vol + out);
	EXPECT_EQ(failed.exitCode, 1);
	EXPECT_NE(failed.err.find("CT.HUCalibration failed with status 1"), std::string::npos) << failed.err;
	EXPECT_EQ(readFile(path("out.ost")), existing);
}

// The host's session registers the loader (its process lists it with `info`); here it is registered the
// same way for the run.
TEST_F(OstrelanAppRun, TheHostsDicomSeriesLoaderRunsByIdAndRefusesAFolderWithoutImages)
{
	std::filesystem::create_directories(path("empty-series"));
	const ScopedHostAlgorithms hostAlgorithms;
	const Outcome o = runHere("run Dicom.DicomSeriesLoader location=" + path("empty-series") + " --out " + path("series.ost"));
	EXPECT_EQ(o.exitCode, 1);
	EXPECT_NE(o.err.find("Dicom.DicomSeriesLoader failed with status"), std::string::npos) << o.err;
	EXPECT_FALSE(std::filesystem::exists(path("series.ost")));
}

// An acquisition folder given with --location is loaded and its projection set saved with its metadata.
TEST_F(OstrelanAppRun, LoadsAReconstructionFolderGivenAsLocation)
{
	const std::string folder = path("scan");
	std::filesystem::create_directories(folder);
	for (int k = 0; k < 3; ++k)
		std::ofstream(folder + "/frame_00" + std::to_string(k) + ".raw", std::ios::binary) << std::string(16 * 8 * 2, char(10 + k));
	Properties parameters("Properties");
	parameters.subProperties("Geometry", true)->setParam("resProjX", 16);
	parameters.subProperties("Geometry")->setParam("resProjY", 8);
	ASSERT_TRUE(PropertiesIO::saveToXML(parameters, Filesystem::Path(folder + "/parameters.xml")));

	const Outcome o = runHere("run ConeBeamReconLoaderExtra --location " + folder + " --out " + path("scan.ost"));
	ASSERT_EQ(o.exitCode, 0) << o.err;
	const CT::TestSets::ScopedConeBeamBlock block;
	DataList list;
	OstrelanFile reader(path("scan.ost"));
	ASSERT_TRUE(reader.load(list)) << reader.errorMessage();
	SharedImageSet* set = list.getImage();
	ASSERT_NE(set, nullptr);
	EXPECT_EQ(set->size(), 3);
	EXPECT_TRUE(CT::Utils::isConeBeamData(*set));

	// A side file the loader refuses (timestamps with a gap): the frames it read are not saved, and the
	// run says so and why.
	std::ofstream(path("gap.txt")) << "100\n101\n\n";
	parameters.subProperties("Geometry")->setParam("timestamps", path("gap.txt"));
	ASSERT_TRUE(PropertiesIO::saveToXML(parameters, Filesystem::Path(folder + "/parameters.xml")));
	const Outcome partial = runHere("run ConeBeamReconLoaderExtra --location " + folder + " --out " + path("partial.ost"));
	EXPECT_EQ(partial.exitCode, 1);
	EXPECT_NE(partial.err.find("CT.ConeBeamReconLoaderExtra failed with status 1 (error): A geometry or timestamps file of "),
		std::string::npos)
		<< partial.err;
	EXPECT_NE(partial.err.find("was refused (see the warnings); the frames lack part of their records; nothing was saved to \"" +
							   path("partial.ost") + "\"\n"),
		std::string::npos)
		<< partial.err;
	EXPECT_FALSE(std::filesystem::exists(path("partial.ost")));

	// --location given to an algorithm that reads no file is an argument refused (exit code 2, before, 1),
	// before any step of a chain runs.
	for (const std::string& args : {"run SheppLogan --location " + folder + " --out " + path("phantom.ost"),
								   "run SheppLogan dim=8 --then SheppLogan --location " + folder + " --out " + path("phantom.ost")})
	{
		SCOPED_TRACE(args);
		const Outcome refused = runHere(args);
		EXPECT_EQ(refused.exitCode, 2);
		EXPECT_NE(refused.err.find("algorithm \"CT.SheppLogan\" takes no --location"), std::string::npos) << refused.err;
		EXPECT_EQ(refused.out.find("running "), std::string::npos) << refused.out;
		EXPECT_FALSE(std::filesystem::exists(path("phantom.ost")));
	}
	EXPECT_EQ(runHere("run ConeBeamReconLoaderExtra --location").exitCode, 2);
}

// The difference picture of two equal volumes: every difference panel in the colour of zero, and the
// result's profile curve covering the reference's everywhere.
TEST_F(OstrelanAppRun, CompareDrawsNoDifferenceForEqualVolumes)
{
	const Outcome o = run("compare " + path("volume.ost") + " " + path("volume.ost") + " --png " + path("error.png"));
	ASSERT_EQ(o.exitCode, 0) << o.err;
	// "wrote FILE (W x H): difference slices axial X,Y WxH, coronal ..., sagittal ...; profile X,Y WxH"
	const size_t at = o.out.find("difference slices ");
	ASSERT_NE(at, std::string::npos) << o.out;
	EXPECT_NE(o.out.find("colour scale +-0;"), std::string::npos) << o.out;
	const QImage png(QString::fromStdString(path("error.png")));
	ASSERT_FALSE(png.isNull());
	auto rectAfter = [&](const std::string& name) {
		const size_t p = o.out.find(name + " ", at);
		int x = 0, y = 0, w = 0, h = 0;
		EXPECT_EQ(std::sscanf(o.out.c_str() + p + name.size() + 1, "%d,%d %dx%d", &x, &y, &w, &h), 4) << name;
		return QRect(x, y, w, h);
	};
	for (const char* view : {"axial", "coronal", "sagittal"})
	{
		const QRect r = rectAfter(view);
		ASSERT_FALSE(r.isEmpty()) << view;
		for (int y = r.top(); y <= r.bottom(); ++y)
			for (int x = r.left(); x <= r.right(); ++x)
				ASSERT_EQ(png.pixel(x, y), qRgb(255, 255, 255)) << view << " " << x << " " << y;
	}
	const QRect plot = rectAfter("profile");
	ASSERT_FALSE(plot.isEmpty());
	int reference = 0, result = 0;
	for (int y = plot.top(); y <= plot.bottom(); ++y)
		for (int x = plot.left(); x <= plot.right(); ++x)
		{
			reference += png.pixel(x, y) == qRgb(0, 90, 200);
			result += png.pixel(x, y) == qRgb(230, 110, 0);
		}
	EXPECT_EQ(reference, 0);
	EXPECT_GT(result, plot.width());
}

// A set of several images (a projection set, say) is not compared by its first image as if it were the set.
TEST_F(OstrelanAppRun, CompareRefusesASetOfSeveralImages)
{
	SharedImageSet frames;
	for (int i = 0; i < 3; ++i)
	{
		auto image = MemImage::create(ImageDescriptor(PixelType::Float, 4, 4, 1));
		std::fill_n(static_cast<float*>(image->data()), 16, float(i));
		frames.add(std::move(image));
	}
	ASSERT_TRUE(OstrelanFile(path("frames.ost")).save({&frames}));
	for (const std::string& files : {path("frames.ost") + " " + path("frames.ost"), path("volume.ost") + " " + path("frames.ost")})
	{
		const Outcome o = runHere("compare " + files);
		EXPECT_EQ(o.exitCode, 1) << files;
		EXPECT_NE(o.err.find("\"" + path("frames.ost") + "\" holds a set of 3 images; compare takes files of one volume"), std::string::npos)
			<< o.err;
		EXPECT_EQ(o.out.find("RMSE"), std::string::npos) << o.out;
	}
}

// The main job at a small size: phantom, simulated scan, FDK through the front end, field-of-view crop,
// images and error figures, exactly as scripts/demo runs it through the command-line host.
TEST_F(OstrelanAppRun, MainJobReconstructsThePhantomWithinTheFdkTolerances)
{
	const std::string demo = std::string(OSTRELAN_TEST_DATA_DIR) + "/../../scripts/demo";
	const std::string out = path("demo");
	const Outcome o = runShell(demo + " --size 32 --projections 90 --out " + out + " --app " + kApp);
	ASSERT_EQ(o.exitCode, 0) << o.out << o.err;
	for (const char* file : {"phantom.ost", "projections.ost", "reconstruction.ost", "reconstruction-cropped.ost",
							 "slices.png", "projection.png", "error.png"})
		EXPECT_TRUE(std::filesystem::exists(out + "/" + file)) << file;
	// The crop changes the volume and only reads the projections: its file holds the volume alone
	// (32³ floats and a header), not the projections again. At the default size (128³) that is 8 MB.
	const auto volumeBytes = 32u * 32u * 32u * sizeof(float);
	EXPECT_GT(std::filesystem::file_size(out + "/reconstruction-cropped.ost"), volumeBytes);
	EXPECT_LT(std::filesystem::file_size(out + "/reconstruction-cropped.ost"), volumeBytes + 64 * 1024);
	// The slices at twice their size: two rows of three 64-pixel panels under their labels.
	const QImage slices(QString::fromStdString(out + "/slices.png"));
	EXPECT_EQ(slices.height(), 2 * (16 + 64) + 4);
	EXPECT_GE(slices.width(), 3 * 64 + 2 * 4);
	EXPECT_FALSE(QImage(QString::fromStdString(out + "/error.png")).isNull());

	// "without a 2-voxel band at edges: N voxels, RMSE r, max m"
	const size_t at = o.out.find("without a 2-voxel band at edges:");
	ASSERT_NE(at, std::string::npos) << o.out;
	const std::string line = o.out.substr(at, o.out.find('\n', at) - at);
	const double rmse = std::stod(line.substr(line.find("RMSE ") + 5));
	const double max = std::stod(line.substr(line.find("max ") + 4));
	// The phantom's soft tissue lies at 0.2 to 0.3 against 1 for the skull: away from edges the
	// reconstruction must stay within a few percent of that contrast.
	EXPECT_LT(rmse, 0.015) << line;
	EXPECT_LT(max, 0.1) << line;
}
