#include "ct/calibration/PoseEstimation.h"

#include "host/core/Log.h"
#include "tests/ct/calibration/CalibrationTestUtils.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>
#include <numbers>

namespace Ostrelan::CT
{
	struct PoseEstimationTestTag;
	// The calibration's own refinement members, reached for the test.
	template <>
	struct ConeBeamCalibrationTestAccess<PoseEstimationTestTag>
	{
		static void eps(const Eigen::VectorXd& p, const ConeBeamCalibration::RefinementData& d, Eigen::VectorXd& r)
		{
			ConeBeamCalibration::computeEpsRefinement(p, d, r);
		}
		static void jacobian(const Eigen::VectorXd& p, const ConeBeamCalibration::RefinementData& d, Eigen::MatrixXd& J)
		{
			ConeBeamCalibration::computeJRefinement(p, d, J);
		}
	};
}

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::CalibrationTest;

namespace PoseEstimationTest
{
	using PoseAccess = ConeBeamCalibrationTestAccess<PoseEstimationTestTag>;

	namespace
	{
		const Eigen::Matrix3d kK = intrinsics(1000.0, 1000.0, 512.0, 384.0);

		// 36 frames around the default phantom, 400 mm away, its axis tilted by 10°.
		struct PoseScene
		{
			std::vector<Camera> cameras;
			std::vector<Eigen::Vector3d> markers = helixMarkers();
			Visibility visibility;
			Observations observations;

			explicit PoseScene(int frames = 36, const Eigen::Matrix3d& K = kK)
			{
				cameras = tiltedCircleCameras(K, frames, 400.0, 10.0);
				visibility = fullVisibility(frames, int(markers.size()));
				update();
			}
			void update() { observations = observationLists(projectAll(cameras, markers), visibility); }

			CT::detail::PoseStageSettings settings(int verbosity = 0) const
			{
				CT::detail::PoseStageSettings s;
				s.imageWidth = 1024;
				s.imageHeight = 768;
				s.verbosity = verbosity;
				return s;
			}

			bool estimate(const CT::detail::PoseStageSettings& s, Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& R,
						  std::vector<Eigen::Vector3d>& t) const
			{
				return CT::detail::estimateInitialPoses(observations, visibility, markers, s, K, R, t);
			}
		};

		ConeBeamCalibration::RefinementData refinementData(const Camera& camera, const std::vector<Eigen::Vector3d>& X)
		{
			std::vector<Eigen::Vector2d> x;
			for (const auto& p : X)
				x.push_back(camera.project(p));
			return {X, x, camera.K};
		}

		// Where each record text starts with the prefix, in log order.
		std::vector<std::string> messagesStartingWith(const LogRecorder& recorder, const std::string& prefix)
		{
			std::vector<std::string> out;
			for (const auto& r : recorder.records())
				if (r.category == "CT.Calibration" && r.text.rfind(prefix, 0) == 0)
					out.push_back(r.text);
			return out;
		}

		std::vector<std::string> lines(const std::filesystem::path& file)
		{
			std::ifstream in(file);
			std::vector<std::string> out;
			for (std::string line; std::getline(in, line);)
				out.push_back(line);
			return out;
		}
	}

	TEST(PoseRefinement, RotationVectorFormulaIsARotation)
	{
		// Reference: Eigen's angle-axis rotation.
		for (const Eigen::Vector3d& w : {Eigen::Vector3d(0.3, -0.5, 0.2), Eigen::Vector3d(0, 0, 2.5), Eigen::Vector3d(1e-9, 0, 0)})
			EXPECT_LT((CT::detail::rotationFromVector(w) - rotation(w.norm(), w)).norm(), 1e-15) << w.transpose();
		EXPECT_EQ(CT::detail::rotationFromVector(Eigen::Vector3d::Zero()), Eigen::Matrix3d::Identity());
	}

	TEST(PoseRefinement, JacobianEqualsCentralDifferences)
	{
		Camera camera = tiltedCircleCameras(intrinsics(1000, 1040, 500, 390), 8, 400.0, 10.0)[3];
		camera.K(0, 1) = 3.0; // the skew takes part in the first residual
		const auto data = refinementData(camera, helixMarkers());
		const Eigen::Vector3d omegas[] = {Eigen::Vector3d::Zero(), 0.7 * Eigen::Vector3d(0.2, -0.6, 0.3).normalized()};
		for (const Eigen::Vector3d& w : omegas)
		{
			Eigen::VectorXd params(6);
			params << w, camera.t + Eigen::Vector3d(2.0, -1.0, 3.0);
			Eigen::MatrixXd J;
			CT::detail::computeJRefinement(params, data, J);
			ASSERT_EQ(J.rows(), 20);
			ASSERT_EQ(J.cols(), 6);
			Eigen::MatrixXd numeric(20, 6);
			for (int j = 0; j < 6; ++j)
			{
				const double h = j < 3 ? 1e-6 : 1e-4;
				Eigen::VectorXd plus = params, minus = params, rp, rm;
				plus(j) += h;
				minus(j) -= h;
				CT::detail::computeEpsRefinement(plus, data, rp);
				CT::detail::computeEpsRefinement(minus, data, rm);
				numeric.col(j) = (rp - rm) / (2 * h);
			}
			EXPECT_LT((J - numeric).norm(), 1e-6 * numeric.norm()) << "|w| = " << w.norm();
			// The calibration's members are these functions.
			Eigen::MatrixXd memberJ;
			PoseAccess::jacobian(params, data, memberJ);
			EXPECT_EQ(memberJ, J);
		}

		// The residuals themselves: projection minus observation, zero at the true pose.
		Eigen::VectorXd params(6), r;
		const Eigen::AngleAxisd aa(camera.R);
		params << aa.angle() * aa.axis(), camera.t;
		CT::detail::computeEpsRefinement(params, data, r);
		EXPECT_LT(r.norm(), 1e-9);
		Eigen::VectorXd memberR;
		PoseAccess::eps(params, data, memberR);
		EXPECT_EQ(memberR, r);
	}

	TEST(PoseRefinement, ConvergesToTheTruthAndIgnoresTooFewPoints)
	{
		const Camera camera = tiltedCircleCameras(kK, 8, 400.0, 10.0)[5];
		const auto [X, x, K] = refinementData(camera, helixMarkers());
		Eigen::Matrix3d R = rotation(2.0 * std::numbers::pi / 180.0, Eigen::Vector3d(1, 2, -1)) * camera.R;
		Eigen::Vector3d t = camera.t + 5.0 * Eigen::Vector3d(0.6, -0.8, 0.0);
		CT::detail::refinePose(X, x, K, R, t);
		EXPECT_LT(rotationDistance(R, camera.R), 1e-9);
		EXPECT_LT((t - camera.t).norm(), 1e-9 * camera.t.norm());

		// Two correspondences, or lists of different lengths: R and t stay bitwise.
		const Eigen::Matrix3d R0 = rotation(0.1, Eigen::Vector3d::UnitX());
		const Eigen::Vector3d t0(1, 2, 300);
		Eigen::Matrix3d R2 = R0;
		Eigen::Vector3d t2 = t0;
		CT::detail::refinePose({X[0], X[1]}, {x[0], x[1]}, K, R2, t2);
		EXPECT_EQ(R2, R0);
		EXPECT_EQ(t2, t0);
		CT::detail::refinePose(X, {x[0], x[1], x[2]}, K, R2, t2);
		EXPECT_EQ(R2, R0);
		EXPECT_EQ(t2, t0);

		// A start at the identity rotation works as well (rotation vector zero).
		const Camera straight = lookAt(kK, Eigen::Vector3d(0, 0, -400), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 1, 0));
		ASSERT_LT((straight.R - Eigen::Matrix3d::Identity()).norm(), 1e-15);
		const Camera turned{kK, rotation(0.03, Eigen::Vector3d(0, 1, 0)), straight.t};
		const auto [X3, x3, K3] = refinementData(turned, helixMarkers());
		Eigen::Matrix3d R3 = Eigen::Matrix3d::Identity();
		Eigen::Vector3d t3 = straight.t;
		CT::detail::refinePose(X3, x3, K3, R3, t3);
		EXPECT_LT(rotationDistance(R3, turned.R), 1e-9);
	}

	TEST(PoseStage, ExactProjectionsGiveTheTruePoses)
	{
		const PoseScene scene;
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		Progress progress;
		Progress::Task task(&progress, 72, "Calibrating...");
		ASSERT_TRUE(CT::detail::estimateInitialPoses(scene.observations, scene.visibility, scene.markers, scene.settings(), K, R,
												 t, &task));
		EXPECT_EQ(task.currentStep(), 72);
		EXPECT_LT((K - kK).norm(), 1e-6);
		ASSERT_EQ(R.size(), 36u);
		for (size_t f = 0; f < 36; ++f)
		{
			EXPECT_LT(rotationDistance(R[f], scene.cameras[f].R), 1e-7) << "frame " << f;
			EXPECT_LT((-R[f].transpose() * t[f] - scene.cameras[f].source()).norm(), 1e-6) << "frame " << f;
		}
	}

	TEST(PoseStage, NoisyCentresGiveClosePoses)
	{
		// Marker centres with 0.2 px of Gaussian noise (fixed seed): every frame keeps a pose near the truth.
		// Twenty markers over two turns: the ten markers of the default helix span only a third of a turn,
		// close to a twisted cubic, on which the per-frame linear estimate of the intrinsics degenerates.
		PoseScene scene;
		scene.markers = helixMarkers(20, 5.0, 36.0, 120.0);
		scene.visibility = fullVisibility(36, 20);
		scene.update();
		addCentreNoise(scene.observations, 0.2, 7);
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		ASSERT_TRUE(scene.estimate(scene.settings(), K, R, t));
		EXPECT_NEAR(K(0, 0), 1000.0, 5.0);
		double worstAngle = 0.0, worstSource = 0.0;
		for (size_t f = 0; f < 36; ++f)
		{
			worstAngle = std::max(worstAngle, rotationDistance(R[f], scene.cameras[f].R));
			worstSource = std::max(worstSource, (-R[f].transpose() * t[f] - scene.cameras[f].source()).norm());
		}
		EXPECT_LT(worstAngle, 0.5 * std::numbers::pi / 180.0);
		EXPECT_LT(worstSource, 3.0);
	}

	TEST(PoseStage, SkippedFramesAreFilledFromTheirNeighbours)
	{
		// Frames 0 to 2 see five markers only; frame 3 and the rest see all ten.
		PoseScene scene(8);
		for (int f = 0; f < 3; ++f)
			for (int k = 5; k < 10; ++k)
				scene.visibility(f, k) = 0;
		scene.update();
		LogRecorder recorder;
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		ASSERT_TRUE(scene.estimate(scene.settings(1), K, R, t));
		EXPECT_TRUE(recorder.contains(2, "CT.Calibration", "Skipping frame 0 due to insufficient number of points"));
		EXPECT_TRUE(recorder.contains(2, "CT.Calibration", "Skipping frame 2 due to insufficient number of points"));
		EXPECT_FALSE(recorder.contains("Skipping frame 3"));
		EXPECT_EQ(messagesStartingWith(recorder, "Fixing frame "),
				  (std::vector<std::string>{"Fixing frame 2", "Fixing frame 1", "Fixing frame 0"}));
		EXPECT_EQ(messagesStartingWith(recorder, "Reprojection error after nonlinear refinement ").size(), 3u);
		// Five exact markers are enough for the refinement from the neighbour's pose.
		for (size_t f = 0; f < 8; ++f)
			EXPECT_LT(rotationDistance(R[f], scene.cameras[f].R), 1e-7) << "frame " << f;

		// Verbosity 0: none of these messages.
		recorder.clear();
		ASSERT_TRUE(scene.estimate(scene.settings(0), K, R, t));
		EXPECT_TRUE(messagesStartingWith(recorder, "").empty());
	}

	TEST(PoseStage, SharedIntrinsicsFromTheFramesOrGiven)
	{
		// Two groups of frames with focal lengths (1000, 1010) and (1020, 1030), principal point (500, 380).
		PoseScene scene(6);
		for (size_t f = 0; f < scene.cameras.size(); ++f)
			scene.cameras[f].K = (f % 2) ? intrinsics(1020, 1030, 500, 380) : intrinsics(1000, 1010, 500, 380);
		scene.update();
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		ASSERT_TRUE(scene.estimate(scene.settings(), K, R, t));
		EXPECT_NEAR(K(0, 0), 1015.0, 1e-6);
		EXPECT_NEAR(K(1, 1), 1015.0, 1e-6);
		EXPECT_NEAR(K(0, 2), 500.0, 1e-6);
		EXPECT_NEAR(K(1, 2), 380.0, 1e-6);
		EXPECT_EQ(K(0, 1), 0.0);
		EXPECT_EQ(K.row(2), Eigen::RowVector3d(0, 0, 1));

		// A fixed principal point sits at half the image size.
		auto settings = scene.settings();
		settings.fixPrincipalPoint = true;
		ASSERT_TRUE(scene.estimate(settings, K, R, t));
		EXPECT_EQ(K(0, 2), 512.0);
		EXPECT_EQ(K(1, 2), 384.0);
		EXPECT_NEAR(K(0, 0), 1015.0, 1e-6);

		// A given K wins, also over the fixed principal point.
		settings.initialKSet = true;
		settings.initialK = intrinsics(990, 995, 505, 377);
		ASSERT_TRUE(scene.estimate(settings, K, R, t));
		EXPECT_EQ(K, settings.initialK);
	}

	TEST(PoseStage, CameraWithTheOriginBehindIsRejectedAndFilled)
	{
		// Frame 2 sits inside the helix at (10, 0, 0) and looks outwards along +x: the markers it sees are in
		// front of it, the phantom's origin behind it.
		PoseScene scene(6);
		scene.cameras[2] = lookAt(kK, Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(100, 0, 0), Eigen::Vector3d(0, 0, -1));
		for (size_t k = 0; k < scene.markers.size(); ++k)
			scene.visibility(2, Eigen::Index(k)) = scene.markers[k].x() > 15.0 ? 1 : 0;
		ASSERT_GE(scene.visibility.row(2).cast<int>().sum(), 6);
		scene.update();
		LogRecorder recorder;
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		ASSERT_TRUE(scene.estimate(scene.settings(1), K, R, t));
		EXPECT_FALSE(recorder.contains("Skipping frame 2"));
		EXPECT_TRUE(recorder.contains(2, "CT.Calibration", "Points behind camera in frame 2"));
		EXPECT_EQ(messagesStartingWith(recorder, "Points behind camera in frame ").size(), 1u);
		EXPECT_EQ(messagesStartingWith(recorder, "Fixing frame "), std::vector<std::string>{"Fixing frame 2"});
	}

	TEST(PoseStage, DiagnosticFilesAtVerbosityTwo)
	{
		const PoseScene scene(4);
		const auto folder = std::filesystem::temp_directory_path() / ("ostrelan-pose-" + std::to_string(::getpid()));
		std::filesystem::create_directories(folder);
		auto settings = scene.settings(2);
		settings.outputFolder = folder.string();
		LogRecorder recorder;
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		ASSERT_TRUE(scene.estimate(settings, K, R, t));
		EXPECT_EQ(messagesStartingWith(recorder, "Reprojection error for frame ").size(), 4u);
		EXPECT_TRUE(recorder.contains(2, "CT.Calibration", "Initial pose K:\n "));

		// Kinit.txt: one line per frame, the nine entries column by column.
		const auto kinit = lines(folder / "Kinit.txt");
		ASSERT_EQ(kinit.size(), 4u);
		std::istringstream first(kinit[0]);
		Eigen::Matrix3d K0;
		for (int c = 0; c < 3; ++c)
			for (int r = 0; r < 3; ++r)
				first >> K0(r, c);
		EXPECT_LT((K0 - kK).norm(), 1e-3);
		// P_out.txt: three lines per posed frame, K·[R | t] in Eigen's text form.
		const auto pout = lines(folder / "P_out.txt");
		ASSERT_EQ(pout.size(), 12u);
		std::ostringstream expected;
		expected << (K * (Eigen::Matrix<double, 3, 4>() << R[0], t[0]).finished());
		EXPECT_EQ(pout[0] + "\n" + pout[1] + "\n" + pout[2], expected.str());

		// Verbosity 1 writes no files.
		std::filesystem::remove_all(folder);
		std::filesystem::create_directories(folder);
		settings.verbosity = 1;
		ASSERT_TRUE(scene.estimate(settings, K, R, t));
		EXPECT_FALSE(std::filesystem::exists(folder / "Kinit.txt"));
		EXPECT_FALSE(std::filesystem::exists(folder / "P_out.txt"));
		std::filesystem::remove_all(folder);
	}

	TEST(PoseStage, FailsWhenNoFrameCanBePosed)
	{
		// Every frame sees five markers: no linear estimate, no mean intrinsics to divide by.
		PoseScene scene(4);
		for (int f = 0; f < 4; ++f)
			for (int k = 5; k < 10; ++k)
				scene.visibility(f, k) = 0;
		scene.update();
		LogRecorder recorder;
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		EXPECT_FALSE(scene.estimate(scene.settings(), K, R, t));
		EXPECT_TRUE(recorder.contains(4, "CT.Calibration", "no frame gave a linear camera estimate"));

		// With a given K the stage gets past the mean, but no frame receives a pose.
		recorder.clear();
		auto settings = scene.settings();
		settings.initialKSet = true;
		settings.initialK = kK;
		EXPECT_FALSE(scene.estimate(settings, K, R, t));
		EXPECT_TRUE(recorder.contains(4, "CT.Calibration", "no frame received a pose"));

		// Observation lists that do not match the visibility are refused before anything is read.
		PoseScene full(4);
		full.observations[1].pop_back();
		recorder.clear();
		EXPECT_FALSE(full.estimate(full.settings(), K, R, t));
		EXPECT_TRUE(recorder.contains(4, "CT.Calibration", "frame 1"));
	}

	TEST(PoseStage, APhantomWithoutMarkersIsRefused)
	{
		// Four frames, each observing nothing of a phantom with no markers: refused before a row is read.
		PoseScene scene(4);
		scene.markers.clear();
		scene.visibility = fullVisibility(4, 0);
		scene.update();
		LogRecorder recorder;
		Eigen::Matrix3d K;
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		EXPECT_FALSE(scene.estimate(scene.settings(), K, R, t));
		EXPECT_TRUE(recorder.contains(4, "CT.Calibration", "the phantom has no markers"));
	}
}
