#include "ct/calibration/ConeBeamCalibration.h"
#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/Legacy/Vision.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "tests/ct/calibration/CalibrationTestUtils.h"
#include "tests/ct/calibration/ConeBeamCalibrationTestAccess.h"
#include "tests/ct/io/ProjectionFileTestUtils.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::CalibrationTest;

struct CalibrationRunTestTag;

namespace Ostrelan::CT
{
	template <>
	struct ConeBeamCalibrationTestAccess<CalibrationRunTestTag>
	{
		using C = ConeBeamCalibration;
		static bool optimizeDeviceParameters(C& c, const std::vector<bool>& mask, bool initFromMatrices,
											 bool updateMatrices)
		{
			return c.optimizeDeviceParameters(mask, initFromMatrices, updateMatrices);
		}
		static void alignResults(C& c) { c.alignResults(); }
		static void transformResults(C& c, const Eigen::Matrix4d& T) { c.transformResults(T); }
		static void applyGeometry(C& c) { c.applyGeometry(); }
		static void fitCylinder(C& c, const MemImage* volume, double* radius, Eigen::Vector3d* point, Eigen::Matrix3d* R,
								double* residual)
		{
			c.fitCylinder(volume, radius, point, R, residual);
		}
		static void setPhantomPoints(C& c, const std::vector<Eigen::Vector3d>& points) { c.m_phantomPoints = points; }
	};
}


namespace CalibrationRunTest
{
	using PointInfo = ConeBeamCalibration::PointInfo;
	using PointLists = std::vector<std::vector<PointInfo>>;
	using ProjectionFileTest::ScratchFolder;

	namespace
	{
	}


	namespace
	{
		using Access = ConeBeamCalibrationTestAccess<CalibrationRunTestTag>;
		constexpr int kWidth = 1024;
		constexpr int kHeight = 768;
		constexpr double kPixel = 0.24;

		/// The C-arm run the tests calibrate.
		Vision::DeviceParameters truthParameters(int frames = 36)
		{
			Vision::DeviceParameters p;
			p.sourceDetDistance = 1200.0;
			p.sourcePatDistance = 700.0;
			p.angleRange = 200.0;
			p.numFrames = frames;
			p.detSizeX = kWidth * kPixel;
			p.detSizeY = kHeight * kPixel;
			p.detOffsetX = 5.0;
			p.detShearX = 2.0;
			p.detShearY = -3.0;
			return p;
		}

		/// A cone-beam set of frames that all show one shared zero buffer (the run reads only sizes).
		struct ProjectionSet
		{
			std::vector<uint8_t> buffer;
			std::unique_ptr<SharedImageSet> set;

			ProjectionSet(int frames, int width = kWidth, int height = kHeight)
				: buffer(size_t(width) * size_t(height), 0)
				, set(std::make_unique<SharedImageSet>())
			{
				for (int i = 0; i < frames; ++i)
					set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(
						new TypedImage<uint8_t>(ImageDescriptor(PixelType::UByte, width, height), buffer.data(), false))));
				CT::Utils::makeConeBeamData(*set);
			}
			ConeBeamGeometry& geometry() { return ConeBeamMetadata::get(*set).geometry(); }
		};

		/// The exact projections of the markers as tracked point lists (track id = marker index).
		PointLists pointLists(const Observations& table)
		{
			PointLists lists(table.size());
			for (size_t f = 0; f < table.size(); ++f)
				for (size_t k = 0; k < table[f].size(); ++k)
					lists[f].push_back(PointInfo{table[f][k], 3.0, int(k)});
			return lists;
		}

		/// The calibration fixture: 36 frames of the device run, the default helical phantom.
		struct Fixture
		{
			Vision::DeviceParameters truth = truthParameters();
			std::vector<Camera> cameras = deviceCameras(truth, kWidth, kHeight);
			std::vector<Eigen::Vector3d> markers = helixMarkers();
			Observations table = projectAll(cameras, markers);
			ProjectionSet projections{truth.numFrames};
			ConeBeamCalibration calibration{projections.set.get()};

			Fixture()
			{
				calibration.setPhantomPoints(markers, false);
				calibration.setImagePoints(pointLists(table));
				calibration.setPixelSize(kPixel);
			}

			/// Gaussian noise of sigma pixels on every tracked centre.
			void useNoisyCentres(double sigma, uint64_t seed)
			{
				Observations noisy = table;
				addCentreNoise(noisy, sigma, seed);
				calibration.setImagePoints(pointLists(noisy));
			}

			/// The largest distance of a calibrated source from the true one.
			double largestSourceError()
			{
				double largest = 0.0;
				for (size_t i = 0; i < cameras.size(); ++i)
				{
					const Eigen::Vector3d source = -CalibrationAccess::R(calibration)[i].transpose() * CalibrationAccess::t(calibration)[i];
					largest = std::max(largest, (source - cameras[i].source()).norm());
				}
				return largest;
			}

			/// Observation lists of the run (every marker seen in every frame).
			Observations observations() const { return observationLists(table, fullVisibility(truth.numFrames, 10)); }

			double reprojectionError()
			{
				return ProjectiveGeometry::computeReprojectionError(CalibrationAccess::K(calibration), CalibrationAccess::R(calibration),
																	CalibrationAccess::t(calibration), CalibrationAccess::X(calibration),
																	observations(), fullVisibility(truth.numFrames, 10));
			}
		};

		std::vector<std::string> lines(const std::string& path)
		{
			std::ifstream in(path);
			std::vector<std::string> result;
			for (std::string line; std::getline(in, line);)
				result.push_back(line);
			return result;
		}

		size_t countContaining(const LogRecorder& log, const std::string& text)
		{
			const auto records = log.records();
			return size_t(std::count_if(records.begin(), records.end(),
										[&](const Log::Record& r) { return r.text.find(text) != std::string::npos; }));
		}

		/// The number after text in the first record that starts with it; NaN when there is none.
		double loggedValue(const LogRecorder& log, const std::string& text)
		{
			for (const Log::Record& r : log.records())
				if (r.text.rfind(text, 0) == 0)
					return std::stod(r.text.substr(text.size()));
			return std::nan("");
		}

		std::vector<bool> allDeviceBits(size_t markers, bool value = true)
		{
			std::vector<bool> mask(14 + 3 * markers, false);
			for (size_t i = 0; i < 14; ++i)
				mask[i] = value;
			return mask;
		}
	}

	TEST(CalibrationRun, ExactTracksGiveTheTrueCamerasMarkersAndGeometry)
	{
		Fixture f;
		f.calibration.setVerbosity(1);
		LogRecorder log(1);
		ASSERT_TRUE(f.calibration.run(nullptr));

		const double optimized = loggedValue(log, "Optimized reprojection error: ");
		EXPECT_LT(optimized, 1e-4);
		EXPECT_EQ(countContaining(log, "Initial reprojection error: "), 1u);
		EXPECT_EQ(countContaining(log, "K: "), 1u);
		EXPECT_EQ(f.calibration.intermediateReprojectionErrors().size(), 2u);

		const Eigen::Matrix3d& K = CalibrationAccess::K(f.calibration);
		EXPECT_LT((K - f.cameras[0].K).norm() / f.cameras[0].K.norm(), 1e-6) << K;
		for (int i = 0; i < f.truth.numFrames; ++i)
		{
			Camera c;
			c.K = K;
			c.R = CalibrationAccess::R(f.calibration)[size_t(i)];
			c.t = CalibrationAccess::t(f.calibration)[size_t(i)];
			EXPECT_LT((c.source() - f.cameras[size_t(i)].source()).norm(), 0.01) << "frame " << i;
			const double viewing = std::acos(std::min(1.0, Eigen::Vector3d(c.R.row(2)).dot(f.cameras[size_t(i)].R.row(2))));
			EXPECT_LT(viewing * 180.0 / std::numbers::pi, 0.001) << "frame " << i;
		}
		for (size_t k = 0; k < f.markers.size(); ++k)
			EXPECT_LT((CalibrationAccess::X(f.calibration)[k] - f.markers[k]).norm(), 1e-3) << "marker " << k;

		const ConeBeamGeometry& geometry = f.projections.geometry();
		EXPECT_TRUE(geometry.m_useMatrices);
		ASSERT_EQ(geometry.m_projMatrices.size(), 36u);
		ASSERT_EQ(geometry.m_modelViewMatrices.size(), 36u);
		for (int i = 0; i < 36; ++i)
		{
			const ProjectiveGeometry::Matrix3x4d P =
				ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(geometry.matrix(i, 36), kWidth, kHeight);
			for (size_t k = 0; k < f.markers.size(); ++k)
			{
				const Eigen::Vector3d p = P * f.markers[k].homogeneous();
				EXPECT_LT((p.hnormalized() - f.table[size_t(i)][k]).norm(), 1e-3) << "frame " << i << " marker " << k;
			}
		}
	}

	TEST(CalibrationRun, FittedDeviceParametersAreTheGeneratingOnes)
	{
		Fixture f;
		f.calibration.setComputeCorrespondingDeviceParameters(true);
		ASSERT_TRUE(f.calibration.run(nullptr));
		// Initial and optimised error of the run, then initial, rigid and final error of the fit.
		EXPECT_EQ(f.calibration.intermediateReprojectionErrors().size(), 5u);

		const Vision::DeviceParameters p = f.calibration.getDeviceParameters();
		EXPECT_NEAR(p.sourceDetDistance, 1200.0, 1.2);
		EXPECT_NEAR(p.sourcePatDistance, 700.0, 0.7);
		EXPECT_NEAR(p.angleRange, 200.0, 0.01);
		EXPECT_NEAR(p.detOffsetX, 5.0, 0.01);
		EXPECT_NEAR(p.detShearX, 2.0, 0.01);
		EXPECT_NEAR(p.detShearY, -3.0, 0.01);
		EXPECT_EQ(p.numFrames, 36);
		EXPECT_DOUBLE_EQ(p.detSizeX, kWidth * kPixel);
		// Moved into the device frame: the iso transform lives in the cameras and markers.
		for (double v : {p.angleStart, p.reconOffsetX, p.reconOffsetY, p.reconOffsetZ, p.reconRotX, p.reconRotY})
			EXPECT_EQ(v, 0.0);
		// The model of the fitted parameters reproduces the observations.
		for (int i = 0; i < 36; ++i)
		{
			Vision::Matrix3x4d P;
			Vision::computeDeviceProjectionMatrices(i, p, kWidth, kHeight, P);
			for (size_t k = 0; k < f.markers.size(); ++k)
				EXPECT_LT(((P * CalibrationAccess::X(f.calibration)[k].homogeneous()).hnormalized() - f.table[size_t(i)][k]).norm(),
						  0.01)
					<< "frame " << i << " marker " << k;
		}
	}

	TEST(CalibrationRun, OptimizedDeviceParametersReplaceTheMatrices)
	{
		Fixture f;
		f.calibration.setOptimizeDeviceParameters(true);
		// Both device switches on: only the optimisation runs (a fit after it would append three more).
		f.calibration.setComputeCorrespondingDeviceParameters(true);
		ASSERT_TRUE(f.calibration.run(nullptr));
		EXPECT_EQ(f.calibration.intermediateReprojectionErrors().size(), 5u);

		const Vision::DeviceParameters p = f.calibration.getDeviceParameters();
		EXPECT_NEAR(p.sourceDetDistance, 1200.0, 1.2);
		EXPECT_NEAR(p.angleRange, 200.0, 0.01);
		const ConeBeamGeometry& geometry = f.projections.geometry();
		ASSERT_EQ(geometry.m_projMatrices.size(), 36u);
		for (int i = 0; i < 36; ++i)
		{
			// The stored matrices are the device model's.
			Vision::Matrix3x4d model;
			Vision::computeDeviceProjectionMatrices(i, p, kWidth, kHeight, model);
			const ProjectiveGeometry::Matrix3x4d P =
				ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(geometry.matrix(i, 36), kWidth, kHeight);
			for (size_t k = 0; k < f.markers.size(); ++k)
			{
				const Eigen::Vector3d X = CalibrationAccess::X(f.calibration)[k];
				const Eigen::Vector2d stored = (P * X.homogeneous()).hnormalized();
				EXPECT_LT((stored - (model * X.homogeneous()).hnormalized()).norm(), 1e-6);
				EXPECT_LT((stored - f.table[size_t(i)][k]).norm(), 1e-3) << "frame " << i << " marker " << k;
			}
		}
	}

	// Noise on the centres of the ten markers: the reprojection error follows the noise, and the run warns
	// that the points leave the sources uncertain (the true sources end millimetres off, within the stated
	// figure) and that the free markers moved from the phantom's positions.
	TEST(CalibrationRun, CentreNoiseGivesTheExpectedReprojectionError)
	{
		Fixture f;
		f.useNoisyCentres(0.2, 5);
		LogRecorder log(1);
		ASSERT_TRUE(f.calibration.run(nullptr));
		// At verbosity 0 the run's own messages are the two errors and the two warnings.
		EXPECT_EQ(log.count(ConeBeamCalibration::kCategory), 4u);
		EXPECT_EQ(countContaining(log, "Initial reprojection error: "), 1u);
		EXPECT_EQ(countContaining(log, "Optimized reprojection error: "), 1u);
		const double error = f.calibration.intermediateReprojectionErrors().back();
		EXPECT_GT(error, 0.15);
		EXPECT_LT(error, 0.3);
		EXPECT_LE(error, f.calibration.intermediateReprojectionErrors().front());

		const double sourceError = f.largestSourceError();
		EXPECT_GT(sourceError, 1.0);
		const std::string lead = "determine the source positions only to within about ";
		double stated = 0.0, held = 0.0;
		for (const Log::Record& r : log.records())
			if (r.level == Log::WARNING && r.text.find(lead) != std::string::npos)
			{
				stated = std::stod(r.text.substr(r.text.find(lead) + lead.size()));
				const size_t at = r.text.find("; ");
				held = at == std::string::npos ? 0.0 : std::stod(r.text.substr(at + 2));
			}
		EXPECT_GT(stated, sourceError);
		EXPECT_GT(held, 0.0);
		EXPECT_LT(held, stated);
		EXPECT_TRUE(log.contains(Log::WARNING, ConeBeamCalibration::kCategory, "The refined markers lie up to "));
	}

	// With the markers fixed at their true positions the stated uncertainty of the sources (three standard
	// deviations) is the spread the noise gives: the true sources end within it, and not far inside it.
	TEST(CalibrationRun, StatedSourceUncertaintyMatchesTheErrorOfFixedMarkers)
	{
		Fixture f;
		f.useNoisyCentres(0.2, 5);
		f.calibration.setOptimizePhantomPoints(false);
		f.calibration.setVerbosity(1);
		LogRecorder log(1);
		ASSERT_TRUE(f.calibration.run(nullptr));
		const double sourceError = f.largestSourceError();
		const std::string lead = "Largest uncertainty of a source position (3 sigma): ";
		double stated = 0.0;
		for (const Log::Record& r : log.records())
			if (r.text.find(lead) != std::string::npos)
				stated = std::stod(r.text.substr(r.text.find(lead) + lead.size()));
		EXPECT_LT(sourceError, stated);
		EXPECT_GT(sourceError, stated / 6.0);
		EXPECT_FALSE(log.contains("The refined markers lie up to "));
	}

	// With 0.5 px of noise on the ten markers' centres the per-frame linear cameras the run starts from are far
	// off, and the bundle adjustment slides along the focal length towards an orthographic camera: its sources
	// end kilometres away. The run fails, naming how little the points determine, and leaves the projections'
	// geometry as it was.
	TEST(CalibrationRun, SourcesTheNoisyPointsDoNotDetermineFailTheRun)
	{
		Fixture f;
		f.useNoisyCentres(0.5, 7);
		f.calibration.setOptimizePhantomPoints(false);
		f.projections.geometry().m_useMatrices = false;
		LogRecorder log(1);
		EXPECT_FALSE(f.calibration.run(nullptr));
		EXPECT_TRUE(log.contains(Log::ERROR, ConeBeamCalibration::kCategory, "more than a tenth of the source's distance"));
		EXPECT_FALSE(f.projections.geometry().m_useMatrices);
		EXPECT_TRUE(f.projections.geometry().m_projMatrices.empty());
		// The run did go wrong: the refined sources lie far beyond the true ones.
		const double sourceError = f.largestSourceError();
		EXPECT_GT(sourceError, 1000.0);
	}

	TEST(CalibrationRun, TrackWithoutMarkerOrTwiceInAFrameEndsTheRunWithAnError)
	{
		struct Case
		{
			const char* what;
			int frame;
			int trackId;
			int verbosity;
			size_t trackMessages;
		};
		const std::vector<Case> cases = {
			{"track M at verbosity 1", 3, 10, 1, 1},
			{"track M at verbosity 0", 3, 10, 0, 0},
			{"track -1 at verbosity 1", 0, -1, 1, 1},
			{"second point of track 4", 5, 4, 1, 0},
		};
		for (const Case& c : cases)
		{
			Fixture f;
			PointLists lists = pointLists(f.table);
			lists[size_t(c.frame)].push_back(PointInfo{Eigen::Vector2d(500.0, 400.0), 3.0, c.trackId});
			f.calibration.setImagePoints(lists);
			f.calibration.setVerbosity(c.verbosity);
			LogRecorder log(1);
			EXPECT_FALSE(f.calibration.run(nullptr)) << c.what;
			EXPECT_EQ(countContaining(log, "Number of tracks and object points do not match"), c.trackMessages) << c.what;
			EXPECT_TRUE(log.contains(Log::ERROR, ConeBeamCalibration::kCategory, "Calibration failed")) << c.what;
			EXPECT_EQ(countContaining(log, "reprojection error"), 0u) << c.what;
			EXPECT_TRUE(f.projections.geometry().m_projMatrices.empty()) << c.what;
			EXPECT_TRUE(f.calibration.intermediateReprojectionErrors().empty()) << c.what;
		}
	}

	// Projections without cone-beam metadata have no geometry to take the result: the run refuses at once
	// with a message instead of failing at its end.
	TEST(CalibrationRun, ProjectionsWithoutMetadataAreRefused)
	{
		Fixture f;
		ASSERT_TRUE(f.projections.set->components().remove<ConeBeamMetadata>());
		LogRecorder log(1);
		EXPECT_FALSE(f.calibration.run(nullptr));
		EXPECT_EQ(countContaining(log, "Calibration failed: the projections carry no cone-beam metadata"), 1u);
		EXPECT_TRUE(CalibrationAccess::R(f.calibration).empty());
	}

	TEST(CalibrationRun, ProgressTaskCoversThePoseStageAndEndsBeforeTheBundleAdjustment)
	{
		// Both progress objects write into one event list, so that the order of their tasks shows.
		struct Recorder : Progress
		{
			Recorder(std::vector<std::string>& events, std::string name)
				: events(events)
				, name(std::move(name))
			{
			}
			void onTaskAdded(Task* t) override { events.push_back(name + " added " + describe(t)); }
			void onTaskRemoved(Task* t) override { events.push_back(name + " removed " + describe(t)); }
			static std::string describe(const Task* t)
			{
				return t->text() + " " + std::to_string(t->currentStep()) + "/" + std::to_string(t->numSteps());
			}
			std::vector<std::string>& events;
			std::string name;
		};
		Fixture f;
		std::vector<std::string> events;
		Recorder own(events, "own"), adjustment(events, "argument");
		f.calibration.setProgress(&own);
		ASSERT_TRUE(f.calibration.run(&adjustment));
		ASSERT_GE(events.size(), 3u);
		// One step per frame in the linear and in the calibrated pass of the pose stage.
		EXPECT_EQ(events[0], "own added Calibrating... 0/72");
		EXPECT_EQ(events[1], "own removed Calibrating... 72/72");
		// The progress handed to the run goes to the bundle adjustment alone, after the run's own task.
		for (size_t i = 2; i < events.size(); ++i)
			EXPECT_EQ(events[i].rfind("argument ", 0), 0u) << events[i];
	}

	// A Cancel in the pose stage or in the bundle adjustment ends the run: nothing reaches the projections'
	// geometry, no failure is logged, and the algorithm reports Cancelled. (Before, the bundle adjustment
	// stopped at the cancel, and the run went on to write its half-refined cameras as a success.)
	TEST(CalibrationRun, ACancelInAnyStageEndsTheRunWithoutGeometry)
	{
		// Cancels once the task whose text starts with `stage` has made its first step.
		struct CancelIn : Progress
		{
			explicit CancelIn(std::string stage)
				: stage(std::move(stage))
			{
			}
			void onTaskUpdated(const Task* t) override
			{
				if (t->text().rfind(stage, 0) == 0 && t->currentStep() >= 1)
					cancel();
			}
			std::string stage;
		};
		for (const std::string stage : {"Calibrating...", "Computing Bundle Adjustment..."})
		{
			SCOPED_TRACE(stage);
			// Noisy centres, so that the bundle adjustment has iterations to make.
			Fixture f;
			f.useNoisyCentres(0.2, 5);
			f.calibration.setOptimizePhantomPoints(false);
			CancelIn progress(stage);
			f.calibration.setProgress(&progress);
			f.projections.geometry().m_useMatrices = false;
			LogRecorder log(1);
			f.calibration.compute();
			EXPECT_EQ(f.calibration.status(), Algorithm::Cancelled);
			EXPECT_TRUE(progress.wasCanceled());
			EXPECT_FALSE(f.projections.geometry().m_useMatrices);
			EXPECT_TRUE(f.projections.geometry().m_projMatrices.empty());
			EXPECT_FALSE(log.contains(Log::ERROR, ConeBeamCalibration::kCategory, "Calibration failed"));
			EXPECT_TRUE(log.contains(Log::INFO, ConeBeamCalibration::kCategory, "Calibration cancelled"));
		}
	}

	TEST(CalibrationRun, GivenPosesWithoutFocalLengthAreRefused)
	{
		Fixture f;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		for (const Camera& c : f.cameras)
		{
			R.push_back(c.R);
			t.push_back(c.t);
		}
		ASSERT_TRUE(f.calibration.setInitialPoses(Eigen::Matrix3d::Zero(), R, t));
		LogRecorder log(1);
		EXPECT_FALSE(f.calibration.run(nullptr));
		EXPECT_TRUE(log.contains(Log::ERROR, ConeBeamCalibration::kCategory, "focal length"));
		EXPECT_TRUE(f.projections.geometry().m_projMatrices.empty());

		// The same poses with their intrinsics are start values the run refines.
		ASSERT_TRUE(f.calibration.setInitialPoses(f.cameras[0].K, R, t));
		ASSERT_TRUE(f.calibration.run(nullptr));
		EXPECT_LT(f.calibration.intermediateReprojectionErrors().back(), 1e-4);
		EXPECT_EQ(f.projections.geometry().m_projMatrices.size(), 36u);
	}

	TEST(CalibrationRun, DiagnosticFilesMirroringAndRepeatedRuns)
	{
		Fixture f;
		ScratchFolder folder("calibration-run");
		f.calibration.setOutputFolder(folder.path());
		f.calibration.setVerbosity(2);
		ASSERT_TRUE(f.calibration.run(nullptr));
		EXPECT_EQ(lines(folder.path() + "/X0.txt").size(), 10u);
		EXPECT_EQ(lines(folder.path() + "/x.txt").size(), 360u);
		EXPECT_TRUE(std::filesystem::exists(folder.path() + "/Kinit.txt"));
		EXPECT_TRUE(std::filesystem::exists(folder.path() + "/P_out.txt"));
		// Eigen's row form: six significant digits, one space between the numbers.
		std::ostringstream expected;
		expected << f.markers[0].transpose();
		EXPECT_EQ(lines(folder.path() + "/X0.txt")[0], expected.str());

		// A second run appends two more errors.
		ASSERT_TRUE(f.calibration.run(nullptr));
		EXPECT_EQ(f.calibration.intermediateReprojectionErrors().size(), 4u);

		// Mirrored in x: an observation at x 0 enters as 1023. The files are written before the pose stage,
		// which then fails on a single point.
		Fixture mirrored;
		ScratchFolder other("calibration-run-mirrored");
		PointLists lists(36);
		lists[0].push_back(PointInfo{Eigen::Vector2d(0.0, 300.0), 3.0, 0});
		mirrored.calibration.setImagePoints(lists);
		mirrored.calibration.setFlipImagePoints(true, false);
		mirrored.calibration.setOutputFolder(other.path());
		mirrored.calibration.setVerbosity(2);
		LogRecorder log(1);
		EXPECT_FALSE(mirrored.calibration.run(nullptr));
		EXPECT_TRUE(log.contains(Log::ERROR, ConeBeamCalibration::kCategory, "Calibration failed"));
		const auto x = lines(other.path() + "/x.txt");
		ASSERT_EQ(x.size(), 1u);
		double u = 0.0, v = 0.0;
		std::istringstream(x[0]) >> u >> v;
		EXPECT_EQ(u, 1023.0);
		EXPECT_EQ(v, 300.0);
	}

	TEST(CalibrationRun, MirroredPointsCalibrateAndFitTheMirroredDevice)
	{
		// The device fit sees the observations as the run mirrored them: the mirrored tracks of a run
		// are the tracks of the run seen from the mirrored image, and the fit reproduces them.
		Fixture f;
		PointLists lists = pointLists(f.table);
		for (auto& list : lists)
			for (PointInfo& p : list)
				p.center.x() = (kWidth - 1) - p.center.x();
		f.calibration.setImagePoints(lists);
		f.calibration.setFlipImagePoints(true, false);
		f.calibration.setComputeCorrespondingDeviceParameters(true);
		ASSERT_TRUE(f.calibration.run(nullptr));
		const auto& errors = f.calibration.intermediateReprojectionErrors();
		ASSERT_EQ(errors.size(), 5u);
		EXPECT_LT(errors[1], 1e-4);
		EXPECT_LT(errors[4], 0.01);
		EXPECT_NEAR(f.calibration.getDeviceParameters().detOffsetX, 5.0, 0.01);
	}

	TEST(CalibrationRun, UserMaskOfFourteenBitsIsUsedAndAnyOtherLengthIgnored)
	{
		struct Case
		{
			const char* what;
			std::vector<bool> mask;
			bool offsetFree;
		};
		std::vector<bool> noOffset(14, true);
		noOffset[3] = false;
		const std::vector<Case> cases = {
			{"14 bits, offset clear", noOffset, false},
			{"13 bits, all clear", std::vector<bool>(13, false), true},
		};
		for (const Case& c : cases)
		{
			Fixture f;
			f.calibration.setComputeCorrespondingDeviceParameters(true);
			f.calibration.setParameterMask(c.mask);
			ASSERT_TRUE(f.calibration.run(nullptr)) << c.what;
			const Vision::DeviceParameters p = f.calibration.getDeviceParameters();
			if (c.offsetFree)
			{
				EXPECT_NEAR(p.detOffsetX, 5.0, 0.01) << c.what;
				EXPECT_NEAR(p.angleRange, 200.0, 0.01) << c.what;
			}
			else
				EXPECT_EQ(p.detOffsetX, 0.0) << c.what;
		}
	}

	TEST(DeviceParameterFit, RefusesWrongMasksTracksAndFrameCounts)
	{
		Fixture f;
		ASSERT_TRUE(f.calibration.run(nullptr));
		const Eigen::Matrix3d K = CalibrationAccess::K(f.calibration);
		const auto R = CalibrationAccess::R(f.calibration);
		const auto X = CalibrationAccess::X(f.calibration);
		const size_t errors = f.calibration.intermediateReprojectionErrors().size();

		{
			LogRecorder log(1);
			EXPECT_FALSE(Access::optimizeDeviceParameters(f.calibration, std::vector<bool>(14 + 30 - 1, true), true, true));
			EXPECT_TRUE(log.contains(Log::ERROR, ConeBeamCalibration::kCategory, "Invalid paramMask"));
		}
		{
			// Without start values from the matrices, the stored parameters must describe the frames.
			CalibrationAccess::deviceParameters(f.calibration) = truthParameters(35);
			LogRecorder log(1);
			EXPECT_FALSE(Access::optimizeDeviceParameters(f.calibration, allDeviceBits(10), false, true));
			EXPECT_EQ(log.records().size(), 1u);
		}
		{
			PointLists lists = pointLists(f.table);
			lists[7].push_back(PointInfo{Eigen::Vector2d(1, 1), 3.0, -1});
			f.calibration.setImagePoints(lists);
			LogRecorder log(1);
			EXPECT_FALSE(Access::optimizeDeviceParameters(f.calibration, allDeviceBits(10), true, true));
			EXPECT_EQ(countContaining(log, "Number of tracks and object points do not match"), 1u);
		}
		EXPECT_EQ(CalibrationAccess::K(f.calibration), K);
		EXPECT_EQ(CalibrationAccess::R(f.calibration), R);
		EXPECT_EQ(CalibrationAccess::X(f.calibration), X);
		EXPECT_EQ(f.calibration.intermediateReprojectionErrors().size(), errors);
		EXPECT_EQ(f.calibration.getDeviceParameters().numFrames, 35);
	}

	TEST(DeviceParameterFit, FixedDistanceAbsoluteDistancesAndAllBitsClear)
	{
		Fixture f;
		ASSERT_TRUE(f.calibration.run(nullptr));
		const Eigen::Matrix3d K = CalibrationAccess::K(f.calibration);
		const auto R = CalibrationAccess::R(f.calibration);
		const auto t = CalibrationAccess::t(f.calibration);
		const auto X = CalibrationAccess::X(f.calibration);
		auto restore = [&]() {
			CalibrationAccess::K(f.calibration) = K;
			CalibrationAccess::R(f.calibration) = R;
			CalibrationAccess::t(f.calibration) = t;
			CalibrationAccess::X(f.calibration) = X;
		};

		f.calibration.setDeviceParametersFixedSourcePatientDistance(700.0);
		ASSERT_TRUE(Access::optimizeDeviceParameters(f.calibration, allDeviceBits(10), true, false));
		EXPECT_EQ(f.calibration.getDeviceParameters().sourcePatDistance, 700.0);
		f.calibration.setDeviceParametersFixedSourcePatientDistance(0.0);

		// Start values with negative distances: the model and the result see their absolute values.
		restore();
		Vision::DeviceParameters start = truthParameters();
		start.sourceDetDistance = -1190.0;
		start.sourcePatDistance = -705.0;
		CalibrationAccess::deviceParameters(f.calibration) = start;
		f.calibration.setAlignMatricesToDeviceParameters(false);
		ASSERT_TRUE(Access::optimizeDeviceParameters(f.calibration, allDeviceBits(10), false, false));
		EXPECT_NEAR(f.calibration.getDeviceParameters().sourceDetDistance, 1200.0, 1.2);
		EXPECT_NEAR(f.calibration.getDeviceParameters().sourcePatDistance, 700.0, 0.7);

		// Every bit clear: the full stage has nothing to move and runs into its iteration limit.
		restore();
		f.calibration.setVerbosity(1);
		const size_t before = f.calibration.intermediateReprojectionErrors().size();
		LogRecorder log(1);
		EXPECT_TRUE(Access::optimizeDeviceParameters(f.calibration, allDeviceBits(10, false), true, false));
		EXPECT_EQ(countContaining(log, "Maximum number of iterations reached"), 1u);
		EXPECT_EQ(f.calibration.intermediateReprojectionErrors().size(), before + 3);
		EXPECT_EQ(f.calibration.getDeviceParameters().detOffsetX, 0.0);
		EXPECT_EQ(f.calibration.getDeviceParameters().detRotation, 0.0);
	}

	TEST(DeviceParameterFit, WithoutObservationsTheStartValuesStay)
	{
		Fixture f;
		CalibrationAccess::K(f.calibration) = f.cameras[0].K;
		for (const Camera& c : f.cameras)
		{
			CalibrationAccess::R(f.calibration).push_back(c.R);
			CalibrationAccess::t(f.calibration).push_back(c.t);
		}
		CalibrationAccess::X(f.calibration) = f.markers;
		f.calibration.setImagePoints(PointLists(36));
		Vision::DeviceParameters start = truthParameters();
		start.sourceDetDistance = 1150.0;
		start.angleRange = 190.0;
		start.detRotation = 0.5;
		CalibrationAccess::deviceParameters(f.calibration) = start;
		ASSERT_TRUE(Access::optimizeDeviceParameters(f.calibration, allDeviceBits(10), false, true));
		const Vision::DeviceParameters p = f.calibration.getDeviceParameters();
		EXPECT_EQ(p.sourceDetDistance, 1150.0);
		EXPECT_EQ(p.angleRange, 190.0);
		EXPECT_EQ(p.detRotation, 0.5);
		EXPECT_EQ(f.calibration.intermediateReprojectionErrors().size(), 3u);
		// The matrices are the start model's.
		Vision::Matrix3x4d P;
		Vision::computeDeviceProjectionMatrices(5, start, kWidth, kHeight, P);
		Camera c;
		ProjectiveGeometry::decomposeProjectionMatrix(P, c.K, c.R, c.t, true);
		EXPECT_TRUE(CalibrationAccess::R(f.calibration)[5].isApprox(c.R, 1e-12));
	}

	TEST(DeviceParameterFit, MoveIntoTheDeviceFrameKeepsTheReprojectionError)
	{
		Fixture f;
		Observations noisy = f.table;
		addCentreNoise(noisy, 0.2, 11);
		f.calibration.setImagePoints(pointLists(noisy));
		// The true cameras and markers stand for a calibration of the noisy points.
		CalibrationAccess::K(f.calibration) = f.cameras[0].K;
		for (const Camera& c : f.cameras)
		{
			CalibrationAccess::R(f.calibration).push_back(c.R);
			CalibrationAccess::t(f.calibration).push_back(c.t);
		}
		CalibrationAccess::X(f.calibration) = f.markers;
		const Observations lists = observationLists(noisy, fullVisibility(36, 10));
		auto error = [&]() {
			return ProjectiveGeometry::computeReprojectionError(CalibrationAccess::K(f.calibration), CalibrationAccess::R(f.calibration),
																CalibrationAccess::t(f.calibration), CalibrationAccess::X(f.calibration),
																lists, fullVisibility(36, 10));
		};
		const double before = error();
		// Rotate the scene away from the device frame first, so that the move has something to undo.
		const Eigen::Matrix3d Q = rotation(0.3, Eigen::Vector3d(0.2, 1.0, 0.4));
		Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
		T.topLeftCorner<3, 3>() = Q;
		T.topRightCorner<3, 1>() = Eigen::Vector3d(4.0, -2.0, 7.0);
		Access::transformResults(f.calibration, T);
		EXPECT_NEAR(error(), before, 1e-9 * before);

		ASSERT_TRUE(Access::optimizeDeviceParameters(f.calibration, allDeviceBits(10), true, false));
		EXPECT_NEAR(error(), before, 1e-9 * before);
		const Vision::DeviceParameters p = f.calibration.getDeviceParameters();
		for (double v : {p.angleStart, p.reconOffsetX, p.reconOffsetY, p.reconOffsetZ, p.reconRotX, p.reconRotY})
			EXPECT_EQ(v, 0.0);
		EXPECT_NEAR(p.angleRange, 200.0, 0.5);
	}

	TEST(ResultAlignment, SimilarityOfThePhantomIsUndoneAndProjectionsKept)
	{
		Fixture f;
		ASSERT_TRUE(f.calibration.run(nullptr));
		// The estimated markers: the phantom under a known similarity.
		const Eigen::Matrix3d Q = rotation(30.0 * std::numbers::pi / 180.0, Eigen::Vector3d(1, 1, 0));
		const double scale = 1.2;
		const Eigen::Vector3d shift(5, -3, 2);
		auto& X = CalibrationAccess::X(f.calibration);
		for (size_t k = 0; k < X.size(); ++k)
			X[k] = scale * Q * f.markers[k] + shift;
		const auto projections = [&]() {
			std::vector<Eigen::Vector2d> result;
			for (size_t i = 0; i < CalibrationAccess::R(f.calibration).size(); ++i)
				for (const Eigen::Vector3d& marker : X)
					result.push_back((CalibrationAccess::K(f.calibration) *
									  (CalibrationAccess::R(f.calibration)[i] * marker + CalibrationAccess::t(f.calibration)[i]))
										 .hnormalized());
			return result;
		};
		const auto before = projections();
		const Eigen::Matrix3d K = CalibrationAccess::K(f.calibration);

		f.calibration.setVerbosity(1);
		LogRecorder log(1);
		Access::alignResults(f.calibration);
		EXPECT_NEAR(loggedValue(log, "Alignment scale: "), 1.2, 1e-5);
		EXPECT_LT(loggedValue(log, "Alignment error: "), 1e-3);
		for (size_t k = 0; k < X.size(); ++k)
			EXPECT_LT((X[k] - f.markers[k]).norm(), 1e-3);
		EXPECT_EQ(CalibrationAccess::K(f.calibration), K);
		// The similarity is estimated in single precision; its small departure from a similarity ends up
		// in the discarded intrinsics of the poses.
		const auto after = projections();
		for (size_t j = 0; j < before.size(); ++j)
			EXPECT_LT((after[j] - before[j]).norm(), 1e-3) << j;

		// An exact similarity keeps every projection to rounding.
		Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
		T.topLeftCorner<3, 3>() = 0.8 * rotation(-0.7, Eigen::Vector3d(0.3, -1, 2));
		T.topRightCorner<3, 1>() = Eigen::Vector3d(-6, 1, 9);
		const auto aligned = projections();
		Access::transformResults(f.calibration, T);
		const auto moved = projections();
		for (size_t j = 0; j < aligned.size(); ++j)
			EXPECT_LT((moved[j] - aligned[j]).norm(), 1e-8) << j;
		EXPECT_EQ(CalibrationAccess::K(f.calibration), K);
	}

	TEST(ResultAlignment, WithDeviceParametersTheModelMovesAndTheErrorIsMeasuredOnlyWhenVerbose)
	{
		for (int verbosity : {0, 1})
		{
			Fixture f;
			f.calibration.setOptimizeDeviceParameters(true);
			f.calibration.setAlignMatricesToDeviceParameters(false);
			ASSERT_TRUE(f.calibration.run(nullptr));
			const size_t count = f.calibration.intermediateReprojectionErrors().size();
			const double error = CalibrationAccess::meanReprojectionError(f.calibration);
			const Vision::DeviceParameters before = f.calibration.getDeviceParameters();

			Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
			T.topLeftCorner<3, 3>() = 1.1 * rotation(0.2, Eigen::Vector3d(0, 0.3, 1));
			T.topRightCorner<3, 1>() = Eigen::Vector3d(1, 2, 3);
			f.calibration.setVerbosity(verbosity);
			LogRecorder log(1);
			Access::transformResults(f.calibration, T);
			const Vision::DeviceParameters after = f.calibration.getDeviceParameters();
			EXPECT_NEAR(after.sourcePatDistance, before.sourcePatDistance / 1.1, 1e-9);
			EXPECT_EQ(after.sourceDetDistance, before.sourceDetDistance);
			// The moved model still sees the moved markers where the observations are.
			for (int i = 0; i < 36; i += 7)
			{
				Vision::Matrix3x4d P;
				Vision::computeDeviceProjectionMatrices(i, after, kWidth, kHeight, P);
				for (size_t k = 0; k < 10; ++k)
					EXPECT_LT(((P * CalibrationAccess::X(f.calibration)[k].homogeneous()).hnormalized() - f.table[size_t(i)][k]).norm(),
							  1e-3);
			}
			if (verbosity == 0)
			{
				EXPECT_EQ(f.calibration.intermediateReprojectionErrors().size(), count);
				EXPECT_EQ(CalibrationAccess::meanReprojectionError(f.calibration), error);
			}
			else
			{
				EXPECT_EQ(f.calibration.intermediateReprojectionErrors().size(), count + 1);
				EXPECT_LT(loggedValue(log, "Optimized reprojection error (device parameters): "), 1e-3);
			}
		}
	}

	TEST(ResultAlignment, ApplyGeometryStoresOneMatrixPairPerFrame)
	{
		ProjectionSet projections(200);
		ConeBeamCalibration calibration(projections.set.get());
		calibration.setPixelSize(kPixel);
		const auto cameras = deviceCameras(truthParameters(200), kWidth, kHeight);
		CalibrationAccess::K(calibration) = cameras[0].K;
		for (const Camera& c : cameras)
		{
			CalibrationAccess::R(calibration).push_back(c.R);
			CalibrationAccess::t(calibration).push_back(c.t);
		}
		projections.geometry().m_useMatrices = false;
		Access::applyGeometry(calibration);
		const ConeBeamGeometry& geometry = projections.geometry();
		EXPECT_TRUE(geometry.m_useMatrices);
		EXPECT_EQ(geometry.m_projMatrices.size(), 200u);
		EXPECT_EQ(geometry.m_modelViewMatrices.size(), 200u);
		EXPECT_NEAR(geometry.m_pars[ConeBeamGeometry::DetSizeX], 245.76, 1e-9);
		EXPECT_NEAR(geometry.m_pars[ConeBeamGeometry::DetSizeY], 184.32, 1e-9);
		const Eigen::Vector3d X(10, -20, 30);
		for (int i : {0, 99, 199})
		{
			const ProjectiveGeometry::Matrix3x4d P =
				ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(geometry.matrix(i, 200), kWidth, kHeight);
			EXPECT_LT(((P * X.homogeneous()).hnormalized() - cameras[size_t(i)].project(X)).norm(), 1e-6) << i;
		}
	}

	TEST(PhantomCylinderFit, SolidCylinderInAVolume)
	{
		// A 16-bit volume holding a solid cylinder of value 1000 and radius 40 voxels, its axis along z
		// off the volume centre; the markers lie on the axis.
		const int w = 100, h = 100, d = 40;
		TypedImage<uint16_t> volume(w, h, d);
		const Eigen::Vector2d centre(50.3, 48.6);
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					volume.at(x, y, z) = (Eigen::Vector2d(x, y) - centre).norm() <= 40.0 ? 1000 : 0;
		ProjectionSet projections(2, 16, 12);
		ConeBeamCalibration calibration(projections.set.get());
		std::vector<Eigen::Vector3d> markers;
		for (int k = 0; k < 10; ++k)
			markers.push_back(volume.pixelToImage(Eigen::Vector3d(centre.x(), centre.y(), 2.0 + 4.0 * k)));
		// One marker pair with its midpoint outside the volume: that slice is skipped.
		markers.push_back(volume.pixelToImage(Eigen::Vector3d(centre.x(), centre.y(), 80.0)));
		Access::setPhantomPoints(calibration, markers);
		CalibrationAccess::X(calibration) = markers;

		double radius = 0.0, residual = -1.0;
		Eigen::Vector3d point;
		Eigen::Matrix3d R;
		LogRecorder log(1);
		Access::fitCylinder(calibration, &volume, &radius, &point, &R, &residual);
		EXPECT_EQ(log.records().size(), 0u); // verbosity 0
		EXPECT_NEAR(radius, 40.0 * volume.spacing().x(), 0.5 * volume.spacing().x());
		EXPECT_LT(std::acos(std::min(1.0, std::abs(R(2, 2)))) * 180.0 / std::numbers::pi, 0.5);
		const Eigen::Vector3d axisPixel = volume.imageToPixel(point);
		EXPECT_NEAR(axisPixel.x(), centre.x(), 0.5);
		EXPECT_NEAR(axisPixel.y(), centre.y(), 0.5);
		EXPECT_GE(residual, 0.0);

		// Null outputs are skipped; the messages come with verbosity 1.
		calibration.setVerbosity(1);
		Access::fitCylinder(calibration, &volume, nullptr, nullptr, nullptr, nullptr);
		EXPECT_EQ(countContaining(log, "Circle on slice "), 9u);
		EXPECT_EQ(countContaining(log, "Cylinder radius: "), 1u);
	}

	TEST(PhantomCylinderFit, ValuesOutsideTheSixteenBitRangeAreClamped)
	{
		// A float volume whose cylinder is far above 65535 and whose outside is negative still shows the
		// edge, clamped to the 16-bit range rather than wrapped.
		const int w = 64, h = 64, d = 12;
		TypedImage<float> volume(w, h, d);
		const Eigen::Vector2d centre(31.5, 32.0);
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					volume.at(x, y, z) = (Eigen::Vector2d(x, y) - centre).norm() <= 20.0 ? 1e6f : -5e5f;
		ProjectionSet projections(2, 16, 12);
		ConeBeamCalibration calibration(projections.set.get());
		std::vector<Eigen::Vector3d> markers;
		for (int k = 0; k < 4; ++k)
			markers.push_back(volume.pixelToImage(Eigen::Vector3d(centre.x(), centre.y(), 1.0 + 3.0 * k)));
		Access::setPhantomPoints(calibration, markers);
		CalibrationAccess::X(calibration) = markers;
		double radius = 0.0;
		Access::fitCylinder(calibration, &volume, &radius, nullptr, nullptr, nullptr);
		EXPECT_NEAR(radius, 20.0 * volume.spacing().x(), 0.5 * volume.spacing().x());
	}
}
