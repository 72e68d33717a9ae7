// Values that no input can make sense of (a negative pixel size, a weight below 0, a first angle above the
// last, a load without a file) are refused before any work, naming the setting, also when they belong to a
// chain's later step; the ends of the ranges they lie beyond are taken. What a sign or 0 means, where it means
// something, is said by `describe`.

#include "tests/ct/plugin/AppTestUtils.h"

#include "app/Catalogue.h"

#include "host/file/OstrelanFile.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::AppTest;

namespace
{
	/// The text with every run of white space as one blank: `describe` wraps a description over lines.
	std::string flat(const std::string& text)
	{
		std::string out;
		for (const char c : text)
			if (!std::isspace(static_cast<unsigned char>(c)))
				out += c;
			else if (!out.empty() && out.back() != ' ')
				out += ' ';
		return out;
	}

	class OstrelanAppPhysicalValues : public FolderTest
	{
	protected:
		/// " --in FILE" with the first stand-in input list the algorithm takes, saved once per list.
		std::string inputFor(const std::string& id)
		{
			CT::PluginTest::ensurePlugin();
			const AlgorithmFactory::Descriptor* descriptor = App::findDescriptor(id);
			EXPECT_NE(descriptor, nullptr) << id;
			if (!descriptor)
				return {};
			const std::vector<App::SampleInputs>& samples = sampleList();
			for (size_t i = 0; i < samples.size(); ++i)
			{
				const std::vector<Data*> data = samples[i].data();
				if (data.empty() || !descriptor->test(DataList(data)))
					continue;
				const std::string file = path("sample" + std::to_string(i) + ".ost");
				if (!std::filesystem::exists(file))
					EXPECT_TRUE(OstrelanFile(file).save(std::vector<const Data*>(data.begin(), data.end())));
				return " --in " + file;
			}
			ADD_FAILURE() << "no stand-in input list that " << id << " takes can be saved";
			return {};
		}

	private:
		const std::vector<App::SampleInputs>& sampleList()
		{
			if (m_samples.empty())
				m_samples = App::sampleInputs();
			return m_samples;
		}
		std::vector<App::SampleInputs> m_samples;
	};
}

TEST_F(OstrelanAppPhysicalValues, PlainlyInvalidValuesAreRefusedBeforeAnyWork)
{
	const struct
	{
		std::string id;
		std::string settings;
		std::string message; // what the refusal says, beside naming the setting
	} cases[] = {
		// Marker calibration: the pixel size becomes the detector size of the geometry the run writes.
		{"ConeBeamCalibration", "pixelSize=-0.24", "setting \"pixelSize\""},
		{"ConeBeamCalibration", "pixelSize=0", "setting \"pixelSize\""},
		{"ConeBeamCalibration", "pointExtractionMatchingThreshold=-10", "setting \"pointExtractionMatchingThreshold\""},
		{"ConeBeamCalibration", "pointExtractionMinDiameter=40",
		 "setting \"pointExtractionMinDiameter\" does not fit the other settings of CT.ConeBeamCalibration: the smallest marker diameter 40 "
		 "lies above the largest, \"pointExtractionMaxDiameter\" 30"},
		{"ConeBeamCalibration", "pointExtractionMaxDiameter=5", "setting \"pointExtractionMinDiameter\" does not fit the other settings"},
		{"ConeBeamCalibration", "pointExtractionIsoThreshold=1.5", "setting \"pointExtractionIsoThreshold\""},
		{"ConeBeamCalibration", "pointExtractionMinTrackLength=0", "setting \"pointExtractionMinTrackLength\""},
		{"ConeBeamCalibration", "phantomDiameter=0", "setting \"phantomDiameter\""},
		{"ConeBeamCalibration", "optimizePoints=maybe", "yes, no, on, off, true, false, 1 or 0"},
		{"ConeBeamCalibration", "pointExtractionPointTolerance=1.5", "setting \"pointExtractionPointTolerance\""},
		// A first angle above the last leaves the range without an angle.
		{"RadonTransform", "minimumAngle=90 maximumAngle=10",
		 "setting \"minimumAngle\" does not fit the other settings of CT.RadonTransform: the first angle 90 lies above the last"},
		{"SheppLogan", "dim=4 extent=4 smooth=-1", "setting \"smooth\""},
		{"ConeBeamSimulation", "duration=-1", "setting \"duration\""},
		{"ConeBeamSimulation", "scaling=-1", "setting \"scaling\""},
		{"ConeBeamSimulation", "geometryPreset=None geometry/sourcePatDistance=2000 geometry/sourceDetDistance=1500",
		 "setting \"geometry/sourcePatDistance\" does not fit the other settings of CT.ConeBeamSimulation"},
		{"ConeBeamSimulation", "geometryPreset=None width=100000 height=100000 frames=10",
		 "setting \"width\" does not fit the other settings of CT.ConeBeamSimulation"},
		{"ProjectionPreProcessing", "inlierThresholdGainCorrection=-100", "setting \"inlierThresholdGainCorrection\""},
		{"BeamHardeningCompensation", "lambda=-1", "setting \"lambda\""},
		{"GeometrySelfCalibration", "Optimizer/tolerance=-1", "setting \"Optimizer/tolerance\""},
		{"AutoFocusMotionCompensationAlgorithm", "regWeight=-1", "setting \"regWeight\""},
		{"Reconstruction", "problem=LeastSquaresProblem solver=SART maxIterations=-1", "setting \"maxIterations\""},
		{"CBCTPostProcessing", "'cropLower=-1 0 0'", "setting \"cropLower\""},
		{"ProjectionMatrixIoAlgorithm", "mode=Load",
		 "setting \"path\" does not fit the other settings of CT.ProjectionMatrixIoAlgorithm: mode Load reads the matrix file it names"},
		{"ProjectionMatrixIoAlgorithm", "mode=Load path=" + path("m.txt") + " 'matrixFormat=All formats'",
		 "setting \"matrixFormat\" does not fit the other settings of CT.ProjectionMatrixIoAlgorithm"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.id + " " + c.settings);
		const std::string in = c.id == "SheppLogan" ? std::string() : inputFor(c.id);
		const Outcome o = runHere("run " + c.id + " " + c.settings + in + " --out " + path("out.ost"));
		EXPECT_EQ(o.exitCode, 2) << o.err;
		EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(path("out.ost")));
		std::filesystem::remove(path("out.ost"));
	}
}

// Settings that conflict whatever the inputs are found for a chain's later step before the first step runs.
TEST_F(OstrelanAppPhysicalValues, ALaterStepsConflictingSettingsStopTheChainBeforeItsFirstStep)
{
	const std::string projections = inputFor("ProjectionPreProcessing");
	const struct
	{
		std::string chain;
		std::string message;
	} cases[] = {
		{"ProjectionPreProcessing" + projections + " --out " + path("a.ost") +
			 " --then BeamHardeningCompensation mode=DualMaterial dualMaterialLowerThreshold=0.5 dualMaterialUpperThreshold=0.4",
		 "setting \"dualMaterialUpperThreshold\" does not fit the other settings of CT.BeamHardeningCompensation: in dual-material mode it must "
		 "lie above \"dualMaterialLowerThreshold\" (0.5), but it is 0.4"},
		{"SheppLogan dim=8 extent=8 smooth=0 --out " + path("a.ost") + " --then RadonTransform minimumAngle=90 maximumAngle=10",
		 "setting \"minimumAngle\" does not fit the other settings of CT.RadonTransform"},
		{"ProjectionPreProcessing" + projections + " --out " + path("a.ost") + " --then ConeBeamCalibration pointExtractionMinDiameter=40",
		 "setting \"pointExtractionMinDiameter\" does not fit the other settings of CT.ConeBeamCalibration"},
		{"ProjectionPreProcessing" + projections + " --out " + path("a.ost") + " --then ProjectionMatrixIoAlgorithm mode=Load",
		 "setting \"path\" does not fit the other settings of CT.ProjectionMatrixIoAlgorithm"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.chain);
		const Outcome o = runHere("run " + c.chain + " --out " + path("b.ost"));
		EXPECT_EQ(o.exitCode, 2) << o.err;
		EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
		EXPECT_EQ(o.out.find("running "), std::string::npos) << o.out;
		EXPECT_FALSE(std::filesystem::exists(path("a.ost")));
		EXPECT_FALSE(std::filesystem::exists(path("b.ost")));
	}
	// Settings that agree run to the end of the chain.
	const Outcome o = runHere("run ConeBeamGeometry" + inputFor("ConeBeamGeometry") + " --out " + path("a.ost") +
							  " --then ProjectionMatrixIoAlgorithm mode=Save path=" + m_dir + " --out " + path("b.ost"));
	EXPECT_EQ(o.exitCode, 0) << o.err;
	EXPECT_TRUE(std::filesystem::exists(path("b.ost")));
}

// The ends of the new ranges are values: they are taken, written and read back, and the runs that can run on
// the stand-in inputs run with them.
TEST_F(OstrelanAppPhysicalValues, TheEndsOfTheRangesAreTaken)
{
	const std::string settings = " --write-settings " + path("s.xml");
	const std::string cases[] = {
		"ConeBeamCalibration pixelSize=0.001 fixedSrcPatDist=0 pointExtractionMinDiameter=30 pointExtractionMaxDiameter=30 "
		"pointExtractionMatchingThreshold=0 pointExtractionPointTolerance=0 pointExtractionMinTrackLength=1 pointExtractionGradientThreshold=1 "
		"pointExtractionIsoThreshold=0 pointExtractionPointContrast=-1 phantomSpheres=9999 phantomDeltaHeight=-5 optimizePoints=no "
		"pointExtractionJoinTracks=off" + inputFor("ConeBeamCalibration"),
		"ConeBeamCalibration pointExtractionMinDiameter=0 pointExtractionGradientThreshold=0 pointExtractionIsoThreshold=1" +
			inputFor("ConeBeamCalibration"),
		"ConeBeamSimulation duration=0 scaling=0 width=0 height=0 frames=0" + inputFor("ConeBeamSimulation"),
		"ProjectionPreProcessing inlierThresholdGainCorrection=0" + inputFor("ProjectionPreProcessing"),
		"BeamHardeningCompensation lambda=0" + inputFor("BeamHardeningCompensation"),
		"GeometrySelfCalibration Optimizer/tolerance=0 Optimizer/maxEvaluations=0" + inputFor("GeometrySelfCalibration"),
		"AutoFocusMotionCompensationAlgorithm regWeight=0" + inputFor("AutoFocusMotionCompensationAlgorithm"),
		"Reconstruction problem=LeastSquaresProblem solver=SART maxIterations=0" + inputFor("Reconstruction"),
		"CBCTPostProcessing cropRadius=-0.5" + inputFor("CBCTPostProcessing"),
	};
	for (const std::string& c : cases)
	{
		SCOPED_TRACE(c);
		std::filesystem::remove(path("s.xml"));
		const Outcome written = runHere("run " + c + settings);
		ASSERT_EQ(written.exitCode, 0) << written.err;
		// The file written with the ends reads back.
		const std::string id = c.substr(0, c.find(' '));
		const Outcome read = runHere("run " + id + " --settings " + path("s.xml") + c.substr(c.find(" --in")) + " --write-settings " +
									 path("again.xml"));
		EXPECT_EQ(read.exitCode, 0) << read.err;
	}
	// Equal first and last angles make one angle; a phantom of hard edges; smoothing 0.
	for (const std::string& c : {"RadonTransform minimumAngle=10 maximumAngle=10" + inputFor("RadonTransform"),
			 std::string("SheppLogan dim=1 extent=4 smooth=0 zDim=0")})
	{
		SCOPED_TRACE(c);
		const Outcome o = runHere("run " + c + " --out " + path("run.ost"));
		EXPECT_EQ(o.exitCode, 0) << o.err;
		EXPECT_TRUE(std::filesystem::exists(path("run.ost")));
		std::filesystem::remove(path("run.ost"));
	}
	// A save of every format needs no single format, and a folder to write into.
	const Outcome all = runHere("run ProjectionMatrixIoAlgorithm mode=Save path=" + m_dir + " 'matrixFormat=All formats'" +
								inputFor("ProjectionMatrixIoAlgorithm") + " --out " + path("m.ost"));
	EXPECT_EQ(all.exitCode, 0) << all.err;
}

// `describe` states the ranges, the yes/no switches, and what a sign or 0 means where it means something.
TEST_F(OstrelanAppPhysicalValues, DescribeSaysTheRangesAndWhatSignsMean)
{
	const Outcome calibration = runHere("describe ConeBeamCalibration" + inputFor("ConeBeamCalibration"));
	ASSERT_EQ(calibration.exitCode, 0) << calibration.err;
	for (const std::string words : {"optimizePoints: yes/no", "pointExtractionJoinTracks: yes/no", "circularPhantom: yes/no",
			 "pointExtractionMinTrackLength: integer", "pointExtractionIsoThreshold: number, value \"0.8\", range 0 to 1",
			 "phantomSpheres: integer, value \"10\", range 1 to 9999", "in the phantom's length unit; above 0",
			 "0 or less switches the test off"})
		EXPECT_NE(flat(calibration.out).find(words), std::string::npos) << words << "\n" << calibration.out;
	const struct
	{
		std::string describe;
		std::string words;
	} meanings[] = {
		{"CBCTPostProcessing" + inputFor("CBCTPostProcessing"), "a negative radius crops behind the axis only"},
		{"ConeBeamSimulation" + inputFor("ConeBeamSimulation"), "0 sets no timestamps"},
		{"Reconstruction problem=LeastSquaresProblem solver=FDK" + inputFor("Reconstruction"), "0 or less makes one pass over the whole set"},
		{"SheppLogan", "0 makes as many as \"dim\""},
	};
	for (const auto& m : meanings)
	{
		const Outcome o = runHere("describe " + m.describe);
		EXPECT_EQ(o.exitCode, 0) << o.err;
		EXPECT_NE(flat(o.out).find(m.words), std::string::npos) << m.words << "\n" << o.out;
	}
}
