#include "ct/registration/Gl2D3DRegistration.h"

#include "ct/Legacy/GlConeBeamForward.h"
#include "ct/data/RelativeGlobalTransformationGenerator.h"
#include "ct/data/SequentialMotion.h"
#include "ct/registration/DrrZeroMask.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/GlImage.h"
#include "host/lib/IntensityMask.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/Progress.h"
#include "host/reg/SimilarityMeasure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <random>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace Gl2D3DRegistrationTest
{
	namespace Fx = Ostrelan::CT::RegistrationFixture;

	namespace
	{
		std::vector<float> pixels(const SharedImageSet& set)
		{
			TypedImage<float> mem(set.gl(0)->descriptor());
			EXPECT_TRUE(set.gl(0)->download(mem));
			return std::vector<float>(mem.pointer(), mem.pointer() + mem.size());
		}

		/// Pixels within 2 of the edge of some ellipsoid's shadow (its 5 × 5 neighbourhood holds pixels inside
		/// and outside that shadow) in the analytic shots of a frame.
		std::vector<bool> shadowEdges(const SharedImageSet& shots, int frame, int w, int h,
									  const Eigen::Matrix4d& volumeToWorld = Eigen::Matrix4d::Identity(),
									  const Eigen::Vector3d& shift = Eigen::Vector3d::Zero())
		{
			std::vector<bool> edge(size_t(w) * size_t(h), false);
			for (const Fx::Ellipsoid& e : Fx::phantom(shift))
			{
				const std::vector<float> one = Fx::analyticShot(shots, frame, w, h, {e}, volumeToWorld);
				for (int v = 0; v < h; ++v)
					for (int u = 0; u < w; ++u)
					{
						bool in = false, out = false;
						for (int dv = -2; dv <= 2; ++dv)
							for (int du = -2; du <= 2; ++du)
							{
								const int uu = std::clamp(u + du, 0, w - 1), vv = std::clamp(v + dv, 0, h - 1);
								(one[size_t(vv) * size_t(w) + size_t(uu)] > 0.0f ? in : out) = true;
							}
						if (in && out)
							edge[size_t(v) * size_t(w) + size_t(u)] = true;
					}
			}
			return edge;
		}

		/// Relative L2 difference over the pixels away from the shadow edges.
		double relativeL2(const std::vector<float>& a, const std::vector<float>& reference, const std::vector<bool>& edge)
		{
			double diff = 0.0, norm = 0.0;
			for (size_t k = 0; k < a.size(); ++k)
				if (!edge[k])
				{
					diff += (a[k] - reference[k]) * (a[k] - reference[k]);
					norm += reference[k] * reference[k];
				}
			return std::sqrt(diff / norm);
		}

		Eigen::Vector2d centroid(const std::vector<float>& a, int w, int h)
		{
			Eigen::Vector2d c = Eigen::Vector2d::Zero();
			double sum = 0.0;
			for (int v = 0; v < h; ++v)
				for (int u = 0; u < w; ++u)
				{
					const double x = a[size_t(v) * size_t(w) + size_t(u)];
					c += x * Eigen::Vector2d(u, v);
					sum += x;
				}
			return c / sum;
		}

		ConeBeamGeometry& geometry(SharedImageSet& shots) { return ConeBeamMetadata::get(shots).geometry(); }

		/// Opens the default optimiser to the tests.
		class TestRegistration : public Gl2D3DRegistration
		{
		public:
			using Gl2D3DRegistration::Gl2D3DRegistration;
			using Gl2D3DRegistration::createDefaultOptimizer;
		};

		/// An NLopt optimiser that keeps the best value of its last run.
		class RecordingOptimizer : public OptimizerNL
		{
		public:
			using OptimizerNL::OptimizerNL;
			double execute(double* x) override
			{
				++runs;
				best = OptimizerNL::execute(x);
				return best;
			}
			double best = 0.0;
			int runs = 0;
		};

		/// A recording optimiser set up like the registration's default one.
		std::shared_ptr<RecordingOptimizer> recordingLike(const Optimizer& model)
		{
			auto o = std::make_shared<RecordingOptimizer>(model.dimension(), 34);
			Properties p;
			model.configuration(&p);
			o->configure(&p);
			o->setSelection(model.selection());
			return o;
		}

		/// The iso matrix moved by t mm in a random direction and turned by θ degrees about a random axis
		/// through the volume centre.
		Eigen::Matrix4d perturbed(const Eigen::Matrix4d& iso, double t, double theta, std::mt19937& rng)
		{
			std::normal_distribution<double> n(0.0, 1.0);
			// One draw at a time, the last component first: the evaluation order of a call's arguments is the
			// compiler's choice, and the starts of the tables were fixed with the draws in this order.
			const auto draw = [&]() {
				const double z = n(rng), y = n(rng), x = n(rng);
				return Eigen::Vector3d(x, y, z).normalized();
			};
			const Eigen::Vector3d dir = draw();
			const Eigen::Vector3d axis = draw();
			Eigen::Matrix4d rot = Eigen::Matrix4d::Identity();
			rot.block<3, 3>(0, 0) = Eigen::AngleAxisd(theta * std::numbers::pi / 180.0, axis).toRotationMatrix();
			Eigen::Matrix4d move = Eigen::Matrix4d::Identity();
			move.block<3, 1>(0, 3) = t * dir;
			return move * iso * rot;
		}

		class Gl2D3DRegistrationTest : public ::testing::Test
		{
		protected:
			static void SetUpTestSuite()
			{
				PluginTest::ensurePlugin();
				s_volume = Fx::makeVolume().release();
			}
			static void TearDownTestSuite()
			{
				delete s_volume;
				s_volume = nullptr;
			}
			void SetUp() override { ASSERT_NE(s_volume->gl(-1), nullptr); }

			static SharedImageSet* s_volume;
		};
		SharedImageSet* Gl2D3DRegistrationTest::s_volume = nullptr;
	}

	TEST_F(Gl2D3DRegistrationTest, DrrAtTheTruthMatchesTheAnalyticShots)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Gl2D3DRegistration reg(shots.get(), s_volume);
		EXPECT_EQ(reg.computeDrr(0), nullptr) << "no DRR before the first evaluation";
		reg.evaluate();
		for (int frame : {0, 1})
		{
			SCOPED_TRACE(frame);
			SharedImageSet* drr = reg.computeDrr(frame);
			ASSERT_NE(drr, nullptr);
			const std::vector<float> rendered = pixels(*drr);
			const std::vector<float> analytic = Fx::analyticShot(*shots, frame, Fx::kDetector, Fx::kDetector, Fx::phantom());
			EXPECT_LT(relativeL2(rendered, analytic, shadowEdges(*shots, frame, Fx::kDetector, Fx::kDetector)), 0.03);
			EXPECT_LT((centroid(rendered, Fx::kDetector, Fx::kDetector) - centroid(analytic, Fx::kDetector, Fx::kDetector)).norm(), 0.25);
		}
	}

	TEST_F(Gl2D3DRegistrationTest, DrrWithTheVolumeMatrixAndAtHalfResolution)
	{
		auto shots = Fx::makeShots(2, 90.0);
		{
			// The volume moved in the world by (10, 0, 5) mm renders like the phantom moved by as much.
			const Eigen::Vector3d shift(10.0, 0.0, 5.0);
			Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
			moved.block<3, 1>(0, 3) = shift;
			s_volume->setMatrixToWorld(moved);
			Gl2D3DRegistration reg(shots.get(), s_volume);
			reg.p_useVolumeMatrix = true;
			reg.evaluate();
			for (int frame : {0, 1})
			{
				SCOPED_TRACE(frame);
				const std::vector<float> rendered = pixels(*reg.computeDrr(frame));
				const std::vector<float> analytic = Fx::analyticShot(*shots, frame, Fx::kDetector, Fx::kDetector, Fx::phantom(shift));
				EXPECT_LT(relativeL2(rendered, analytic, shadowEdges(*shots, frame, Fx::kDetector, Fx::kDetector, Eigen::Matrix4d::Identity(), shift)), 0.03);
				EXPECT_LT((centroid(rendered, Fx::kDetector, Fx::kDetector) - centroid(analytic, Fx::kDetector, Fx::kDetector)).norm(), 0.25);
			}
			s_volume->setMatrixToWorld(Eigen::Matrix4d::Identity());
		}
		{
			std::vector<SharedImageSet*> deleted; // outlives the registration, which announces its DRRs when it goes
			Gl2D3DRegistration reg(shots.get(), s_volume);
			reg.signalDrrDeleted.connect(nullptr, [&](SharedImageSet* d) { deleted.push_back(d); });
			reg.evaluate();
			SharedImageSet* full = reg.drr(0);
			reg.p_halfResolution = true;
			reg.evaluate();
			ASSERT_EQ(deleted.size(), 1u);
			EXPECT_EQ(deleted[0], full);
			SharedImageSet* drr = reg.computeDrr(1);
			ASSERT_NE(drr, nullptr);
			const ImageDescriptor& d = drr->get(0)->descriptor();
			EXPECT_EQ(d.width, Fx::kDetector / 2);
			EXPECT_EQ(d.height, Fx::kDetector / 2);
			EXPECT_EQ(d.pixelType, PixelType::Float);
			EXPECT_DOUBLE_EQ(d.spacing.x(), 2 * Fx::kPixel);
			EXPECT_DOUBLE_EQ(d.spacing.y(), 2 * Fx::kPixel);
			const int half = Fx::kDetector / 2;
			const std::vector<float> rendered = pixels(*drr);
			const std::vector<float> analytic = Fx::analyticShot(*shots, 1, half, half, Fx::phantom());
			EXPECT_LT(relativeL2(rendered, analytic, shadowEdges(*shots, 1, half, half)), 0.03);
			EXPECT_LT((centroid(rendered, half, half) - centroid(analytic, half, half)).norm(), 0.25);
		}
	}

	TEST_F(Gl2D3DRegistrationTest, DrrAtATemporaryIsoMatrix)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Gl2D3DRegistration reg(shots.get(), s_volume);
		reg.evaluate();
		ConeBeamGeometry& g = geometry(*shots);
		const auto pars = g.m_pars;
		const Eigen::Matrix4d iso = Pose::eulerToMat(std::array<double, 6>{9.0, 1.0, -4.0, 2.0, 5.0, -3.0}.data());

		const std::vector<float> temporary = pixels(*reg.computeDrr(0, iso, false));
		EXPECT_TRUE(g.m_pars == pars) << "the parameters come back bit for bit";
		g.setIsoMatrix(iso);
		const std::vector<float> direct = pixels(*reg.computeDrr(0));
		g.m_pars = pars;
		EXPECT_EQ(temporary, direct);

		// With the flag, line-integral shots (i0 = 0) give detector values (i0 = 1) for that call only.
		GlConeBeamForward& projector = *reg.projector();
		const double scale = projector.intensityScale(), i0 = projector.i0();
		const std::vector<float> detector = pixels(*reg.computeDrr(0, iso, true));
		EXPECT_TRUE(g.m_pars == pars);
		EXPECT_EQ(projector.intensityScale(), scale);
		EXPECT_EQ(projector.i0(), i0);
		EXPECT_NEAR(detector[0], 1.0f, 1e-6) << "a ray beside the volume";
		for (size_t k = 0; k < detector.size(); ++k)
			if (direct[k] > 0.1f)
			{
				EXPECT_LT(detector[k], 1.0f);
				break;
			}
		EXPECT_EQ(pixels(*reg.computeDrr(0, iso, false)), direct);
	}

	TEST_F(Gl2D3DRegistrationTest, GlobalModeRecoversThePoseFromPerturbedStarts)
	{
		struct Row
		{
			double t, theta;
			int starts, required;
		};
		// Three starts per row keep every row's share of the recoveries it requires; the 20 mm / 10° row, which
		// required nothing, is bench/Gl2D3DRegistrationBench.cpp's (BM_GlobalModeCaptureRow).
		const Row rows[] = {{2, 0, 3, 3}, {0, 2, 3, 3}, {5, 3, 3, 3}, {10, 5, 3, 2}};
		auto shots = Fx::makeShots(2, 90.0);
		const Eigen::Matrix4d truth = Fx::truthIso();
		std::mt19937 rng(68);
		const auto begin = std::chrono::steady_clock::now();
		for (const Row& row : rows)
		{
			int successes = 0;
			for (int s = 0; s < row.starts; ++s)
			{
				TestRegistration reg(shots.get(), s_volume);
				reg.p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
				auto optimizer = recordingLike(*reg.createDefaultOptimizer());
				reg.setOptimizer(optimizer);
				ConeBeamGeometry& g = geometry(*shots);
				Fx::setGeometry(g, 90.0, Fx::kTruth);
				g.setIsoMatrix(perturbed(truth, row.t, row.theta, rng));
				reg.compute();
				ASSERT_EQ(reg.status(), 0);
				const Eigen::Matrix4d found = g.isoMatrix();
				const double dt = Fx::translationError(found, truth), dr = Fx::rotationError(found, truth);
				successes += dt <= 0.5 && dr <= 0.5;
				// The geometry holds the optimiser's best point.
				EXPECT_NEAR(reg.evaluate(), optimizer->best, 1e-9);
				ASSERT_EQ(reg.relativeMatrices().size(), 1u);
				EXPECT_TRUE(reg.relativeMatrices()[0].isApprox(found, 1e-12));
				std::cout << "start " << row.t << " mm, " << row.theta << " deg: error " << dt << " mm, " << dr << " deg, "
						  << optimizer->numEvaluations() << " evaluations\n";
			}
			std::cout << row.t << " mm, " << row.theta << " deg: " << successes << " of " << row.starts << " recovered\n";
			EXPECT_GE(successes, row.required) << row.t << " mm, " << row.theta << " deg";
		}
		std::cout << "recovery runs took "
				  << std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() << " s\n";
	}

	namespace
	{
		/// The source position of a frame: where x, y and w of the world-to-clip matrix vanish.
		Eigen::Vector3d sourceOf(const Eigen::Matrix4d& clip)
		{
			Eigen::Matrix3d a;
			Eigen::Vector3d b;
			int r = 0;
			for (int row : {0, 1, 3})
			{
				a.row(r) = clip.block<1, 3>(row, 0);
				b[r++] = -clip(row, 3);
			}
			return a.colPivHouseholderQr().solve(b);
		}

		/// An optimiser that only records which shot is focused and selected at each run.
		class VisitingOptimizer : public Optimizer
		{
		public:
			VisitingOptimizer(SharedImageSet& shots)
				: Optimizer(6)
				, m_shots(shots)
			{
			}
			double execute(double* x) override
			{
				visited.push_back(m_shots.focusIndex());
				selected.push_back(m_shots.selection().selectedIndices());
				// The start's own cost as the result: no improvement.
				const double value = returnStartCost && costFunction() ? costFunction()->evaluate(dimension(), x, nullptr) : 1.0;
				if (move)
					move(x);
				if (cancelAt == int(visited.size()) && toCancel)
					toCancel->cancel();
				return value;
			}
			std::function<void(double*)> move;
			bool returnStartCost = false;
			int cancelAt = 0; ///< the run after which toCancel is cancelled (0: never)
			Progress* toCancel = nullptr;
			std::vector<int> visited;
			std::vector<std::vector<int>> selected;

		private:
			SharedImageSet& m_shots;
		};
	}

	TEST_F(Gl2D3DRegistrationTest, SequentialIsoRunAcceptsOnlyTheMovedShot)
	{
		// Four shots 30° apart; the patient moved by 3 mm along the rotation axis (in the plane of every
		// detector) while shot 2 was taken.
		Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
		motion(2, 3) = 3.0;
		const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();
		auto shots = Fx::makeShots(4, 90.0, {I, I, motion, I});
		ConeBeamGeometry& g = geometry(*shots);
		const Eigen::Vector3d source = sourceOf(GeometryUtils::matrixGlToImage(*shots, 2));
		for (int k = 0; k < 4; ++k)
			g.m_framePars.setIsoMatrix(k, I);

		Gl2D3DRegistration reg(shots.get(), s_volume);
		reg.p_parameterMode = Gl2D3DRegistration::ParameterMode::Iso;
		int selectionSignals = 0;
		shots->signalSelectionChanged.connect(nullptr, [&] { ++selectionSignals; });
		const Selection before = shots->selection();
		LogRecorder log;
		reg.compute();
		EXPECT_EQ(reg.status(), 0);
		EXPECT_EQ(selectionSignals, 0);
		EXPECT_EQ(shots->selection(), before);
		for (int k = 0; k < 4; ++k)
			EXPECT_TRUE(log.contains(Log::INFO, "CT.Gl2D3DRegistration", std::to_string(k + 1) + ": ")) << k;

		const auto& ratio = reg.seqMotion()->simRatio();
		ASSERT_EQ(ratio.size(), 3u);
		for (int k = 0; k < 4; ++k)
		{
			SCOPED_TRACE(k);
			std::cout << "shot " << k << ": improvement " << ratio[0][size_t(k)] << " %\n";
			const bool moved = k == 2;
			EXPECT_EQ(g.m_framePars.hasMotion(k), moved);
			if (!moved)
			{
				EXPECT_LT(ratio[0][size_t(k)], 0.5);
				EXPECT_TRUE(g.m_framePars.isoMat(k) == I) << "a rejected shot keeps its start matrix";
				continue;
			}
			EXPECT_GT(ratio[0][size_t(k)], 0.5);
			// The motion found, without its component along the ray through the volume centre (which one
			// shot cannot see), is the true one within 0.5 mm.
			const Eigen::Vector3d error = (g.m_framePars.isoMat(k) - motion).block<3, 1>(0, 3);
			const Eigen::Vector3d ray = source.normalized();
			EXPECT_LT((error - error.dot(ray) * ray).norm(), 0.5) << error.transpose();
			EXPECT_TRUE(reg.relativeMatrices()[size_t(k)].isApprox(g.m_framePars.isoMatrix(k)));
		}
	}

	TEST_F(Gl2D3DRegistrationTest, SequentialLoopStartsAtTheFirstMovingFrame)
	{
		auto shots = Fx::makeShots(10, 90.0);
		ConeBeamGeometry& g = geometry(*shots);
		g.m_framePars.resize(10);
		g.m_framePars.setMotionTag(4, true);
		g.m_framePars.setMotionTag(7, true);
		Selection selection = shots->selection();
		selection.setSelected(1, true);
		selection.setSelected(2, true);
		shots->setSelection(selection);

		Gl2D3DRegistration reg(shots.get(), s_volume);
		reg.p_parameterMode = Gl2D3DRegistration::ParameterMode::Iso;
		auto optimizer = std::make_shared<VisitingOptimizer>(*shots);
		optimizer->setLogging(0, 1);
		reg.setOptimizer(optimizer);
		LogRecorder log;
		reg.compute();
		EXPECT_EQ(reg.status(), 0);
		EXPECT_EQ(optimizer->visited, (std::vector<int>{4, 5, 6, 7, 8, 9}));
		for (size_t i = 0; i < optimizer->selected.size(); ++i)
			EXPECT_EQ(optimizer->selected[i], std::vector<int>{optimizer->visited[i]});
		std::vector<std::string> lines;
		for (const Log::Record& r : log.records())
			if (r.category == "CT.Gl2D3DRegistration" && r.level == Log::INFO)
				lines.push_back(r.text);
		EXPECT_EQ(lines, (std::vector<std::string>{"5: ", "6: ", "7: ", "8: ", "9: ", "10: "}));
		EXPECT_EQ(shots->selection(), selection);

		// At logging level 0 nothing is logged.
		optimizer->setLogging(0, 0);
		log.clear();
		reg.compute();
		EXPECT_FALSE(log.contains("5: "));
	}

	TEST_F(Gl2D3DRegistrationTest, ModernGeometryRecoversTheRelativeGlobalTransformation)
	{
		auto shots = Fx::makeShots(2, 90.0);
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*shots);
		metadata.syncToModernGeometry();
		ASSERT_FALSE(metadata.usingLegacyGeometry());

		Gl2D3DRegistration reg(shots.get(), s_volume);
		EXPECT_EQ(reg.p_parameterMode.attribute("hidden"), "true");
		EXPECT_EQ(reg.seqMotion(), nullptr);
		reg.p_generatorId = std::string("RelativeGlobalTransformationGenerator");
		auto* generator = dynamic_cast<RelativeGlobalTransformationGenerator*>(metadata.selectedGenerator()->get());
		ASSERT_NE(generator, nullptr);
		auto& setup = *generator->p_transformationSetup;
		EXPECT_TRUE(setup.p_useIsoCenterParameters.value());
		setup.p_isoCenterOffset = Eigen::Vector3d(4.0, 0.0, 0.0);
		setup.p_isoRotation = Eigen::Vector3d(0.0, 3.0, 0.0);
		const Eigen::Matrix4d start = setup.p_transformation.value();
		EXPECT_NEAR(Fx::translationError(start, Eigen::Matrix4d::Identity()) + Fx::rotationError(start, Eigen::Matrix4d::Identity()), 7.0, 1.0);

		reg.compute();
		EXPECT_EQ(reg.status(), 0);
		const Eigen::Matrix4d found = setup.p_transformation.value();
		const double dt = Fx::translationError(found, Eigen::Matrix4d::Identity());
		const double dr = Fx::rotationError(found, Eigen::Matrix4d::Identity());
		std::cout << "generator transformation after the run: " << dt << " mm, " << dr << " deg\n";
		EXPECT_LE(dt, 0.5);
		EXPECT_LE(dr, 0.5);
	}

	TEST_F(Gl2D3DRegistrationTest, RejectedAndCancelledSequentialRuns)
	{
		auto shots = Fx::makeShots(3, 90.0);
		ConeBeamGeometry& g = geometry(*shots);
		g.m_framePars.resize(3);
		const double detector[6] = {1.0, -2.0, 0.5, 0.3, 0.2, -0.1};
		for (int k = 0; k < 3; ++k)
			g.m_framePars.setDetPars(k, detector, 6);
		{
			// Detector mode: no shot improves, so each gets its start parameters back while relativeMatrices
			// keeps the pose that was reached.
			Gl2D3DRegistration reg(shots.get(), s_volume);
			auto optimizer = std::make_shared<VisitingOptimizer>(*shots);
			optimizer->returnStartCost = true;
			optimizer->move = [](double* x) { x[0] += 2.0; };
			reg.setOptimizer(optimizer);
			reg.compute();
			EXPECT_EQ(reg.status(), 0);
			EXPECT_EQ(optimizer->visited, (std::vector<int>{0, 1, 2}));
			for (int k = 0; k < 3; ++k)
			{
				double now[6];
				g.m_framePars.detPars(k, now, 6);
				EXPECT_TRUE(std::equal(now, now + 6, detector)) << k;
				EXPECT_FALSE(g.m_framePars.hasMotion(k));
				double reached[6];
				std::copy(detector, detector + 6, reached);
				reached[0] += 2.0;
				ConeBeamFramePars probe;
				probe.resize(1);
				probe.setDetPars(0, reached, 6);
				EXPECT_TRUE(reg.relativeMatrices()[size_t(k)].isApprox(probe.detMatrix(0))) << k;
			}
		}
		{
			// A cancel during the second shot ends the loop with status 3; the first two keep their results.
			Progress progress;
			Gl2D3DRegistration reg(shots.get(), s_volume);
			reg.p_parameterMode = Gl2D3DRegistration::ParameterMode::Iso;
			reg.seqMotion()->setOptThreshold(0.0); // every shot counts as moved
			auto optimizer = std::make_shared<VisitingOptimizer>(*shots);
			optimizer->move = [](double* x) { x[2] += 1.0; };
			optimizer->cancelAt = 2;
			optimizer->toCancel = &progress;
			reg.setOptimizer(optimizer);
			reg.setProgress(&progress);
			const Selection before = shots->selection();
			reg.compute();
			EXPECT_EQ(reg.status(), 3);
			EXPECT_EQ(optimizer->visited, (std::vector<int>{0, 1}));
			EXPECT_EQ(optimizer->progress(), &progress) << "the optimiser gets its progress back";
			EXPECT_EQ(shots->selection(), before);
			for (int k = 0; k < 3; ++k)
				EXPECT_NEAR(g.m_framePars.isoMat(k)(2, 3), k < 2 ? 1.0 : 0.0, 1e-12) << k;
		}
	}

	namespace
	{
		/// Follows every task of a run: how many updates, and whether some task's position ever went back.
		class FollowingProgress : public Progress
		{
		public:
			void onTaskAdded(Task* task) override { positions[task] = task->fraction(); }
			void onTaskUpdated(const Task* task) override
			{
				++updates;
				auto it = positions.find(task);
				if (it != positions.end())
				{
					backwards = backwards || task->fraction() < it->second;
					it->second = task->fraction();
				}
			}
			void onTaskRemoved(Task* task) override { positions.erase(task); }
			int updates = 0;
			bool backwards = false;
			std::map<const Task*, double> positions;
		};

		/// Counts the search's cost evaluations; with toCancel, cancels it at the first one, as a click on
		/// Cancel during the first search would.
		class CancelledRegistration : public Gl2D3DRegistration
		{
		public:
			using Gl2D3DRegistration::createDefaultOptimizer;
			using Gl2D3DRegistration::evaluate;
			using Gl2D3DRegistration::Gl2D3DRegistration;
			double evaluate(int n, const double* x, double* gradient) override
			{
				if (toCancel && toCancel->wasCanceled())
					++afterCancel;
				++evaluations;
				if (toCancel)
					toCancel->cancel();
				return Gl2D3DRegistration::evaluate(n, x, gradient);
			}
			Progress* toCancel = nullptr;
			int evaluations = 0;
			int afterCancel = 0;
		};
	}

	TEST_F(Gl2D3DRegistrationTest, EverySearchMovesTheBarAndStopsAtTheNextEvaluationOnCancel)
	{
		struct Row
		{
			const char* name;
			Gl2D3DRegistration::ParameterMode mode;
			bool modern;
		};
		// Shot by shot (one shot selected: the run's own bar has a single step), the global pose, and the
		// modern geometry's generator.
		const Row rows[] = {{"shot by shot", Gl2D3DRegistration::ParameterMode::Detector, false},
							{"global", Gl2D3DRegistration::ParameterMode::Global, false},
							{"modern geometry", Gl2D3DRegistration::ParameterMode::Detector, true}};
		for (const Row& row : rows)
		{
			auto shots = Fx::makeShots(2, 90.0);
			Selection one = shots->selection();
			one.setSingle(1);
			shots->setSelection(one);
			if (row.modern)
				ConeBeamMetadata::get(*shots).syncToModernGeometry();
			// The cancelled run starts where the first one ended.
			for (const bool cancel : {false, true})
			{
				SCOPED_TRACE(std::string(row.name) + (cancel ? ", cancelled" : ", to the end"));
				CancelledRegistration reg(shots.get(), s_volume);
				reg.p_parameterMode = row.mode;
				if (row.modern)
					reg.p_generatorId = std::string("RelativeGlobalTransformationGenerator");
				FollowingProgress progress;
				reg.setProgress(&progress);
				std::shared_ptr<Optimizer> optimizer = reg.createDefaultOptimizer();
				ASSERT_NE(optimizer, nullptr);
				optimizer->setMaxEvaluations(3);
				reg.setOptimizer(optimizer);
				if (cancel)
					reg.toCancel = &progress;
				reg.compute();
				if (!cancel)
				{
					EXPECT_EQ(reg.status(), Gl2D3DRegistration::Success);
					EXPECT_EQ(reg.evaluations, 3);
					EXPECT_GT(progress.updates, 1) << "the bar moves during the search";
					EXPECT_FALSE(progress.backwards);
					continue;
				}
				EXPECT_EQ(reg.status(), Gl2D3DRegistration::Cancelled);
				EXPECT_EQ(reg.evaluations, 1);
				EXPECT_EQ(reg.afterCancel, 0) << "no evaluation after the Cancel";
			}
		}
	}

	TEST_F(Gl2D3DRegistrationTest, DefaultOptimizersAndTheirModes)
	{
		auto shots = Fx::makeShots(2, 90.0);
		TestRegistration reg(shots.get(), s_volume);
		struct Case
		{
			Gl2D3DRegistration::ParameterMode mode;
			int dimension;
			std::vector<bool> selection;
			double step;
			int logLevel;
		};
		std::vector<bool> global(17, false);
		for (int i = 9; i <= 14; ++i)
			global[size_t(i)] = true;
		const Case cases[] = {
			{Gl2D3DRegistration::ParameterMode::Detector, 6, {true, true, false, true, true, true}, 3.0, 0},
			{Gl2D3DRegistration::ParameterMode::Iso, 6, {}, 1.0, 1},
			{Gl2D3DRegistration::ParameterMode::Global, 17, global, 1.0, 1},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(int(c.mode));
			reg.p_parameterMode = c.mode;
			auto o = std::dynamic_pointer_cast<OptimizerNL>(reg.createDefaultOptimizer());
			ASSERT_NE(o, nullptr);
			EXPECT_EQ(o->dimension(), c.dimension);
			EXPECT_EQ(o->type(), 34);
			EXPECT_EQ(o->selection(), c.selection);
			EXPECT_EQ(o->initialStep(), c.step);
			EXPECT_EQ(o->tolerance(), 0.01);
			EXPECT_EQ(o->maxEvaluations(), 0);
			EXPECT_EQ(o->logging().second, c.logLevel);
			EXPECT_EQ(o->costFunction(), nullptr);
		}

		// A change of mode drops the optimiser; the next run makes one of the new dimension.
		reg.p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
		reg.setOptimizer(reg.createDefaultOptimizer());
		reg.p_parameterMode = Gl2D3DRegistration::ParameterMode::Iso;
		EXPECT_EQ(reg.optimizer(), nullptr);
		reg.p_singleFrame = true;
		reg.compute();
		ASSERT_NE(reg.optimizer(), nullptr);
		EXPECT_EQ(reg.optimizer()->dimension(), 6);
		EXPECT_FALSE(reg.optimizer()->minimize());
		EXPECT_EQ(reg.optimizer()->progressText(), "Computing 2D-3D registration...");
		EXPECT_TRUE(reg.takeOutput().empty());
	}

	TEST_F(Gl2D3DRegistrationTest, CostSelectionAndPosePenalty)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Gl2D3DRegistration reg(shots.get(), s_volume);
		reg.p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
		const auto select = [&](std::vector<int> frames) {
			Selection s = shots->selection();
			s.setNone();
			for (int f : frames)
				s.setSelected(f, true);
			shots->setSelection(s);
		};
		select({0});
		const double first = reg.evaluate();
		select({1});
		const double second = reg.evaluate();
		select({});
		const double both = reg.evaluate();
		EXPECT_GT(first, 0.99);
		EXPECT_GT(second, 0.99);
		EXPECT_NE(first, second);
		EXPECT_NEAR(both, (first + second) / 2.0, 1e-6);

		ConeBeamGeometry& g = geometry(*shots);
		std::vector<double> x(g.m_pars.begin(), g.m_pars.end());
		x[9] += 3.0;
		const double moved = reg.evaluate(17, x.data(), nullptr);
		EXPECT_EQ(g.m_pars[9], x[9]) << "the cost applies the vector";
		EXPECT_LT(moved, both);
		reg.setPosePenalty([](int n, const double*) { return n == 17 ? 0.5 : 1.0; });
		EXPECT_NEAR(reg.evaluate(17, x.data(), nullptr), 0.5 * moved, 1e-6);
		EXPECT_NEAR(reg.evaluate(0, nullptr, nullptr), moved, 1e-6) << "no vector, no penalty";
	}

	TEST_F(Gl2D3DRegistrationTest, ConstructionSlotsAndFaults)
	{
		// Shots of different sizes get one DRR each, announced once in the log.
		auto shots = Fx::makeShots(3, 90.0);
		{
			LogRecorder log;
			Gl2D3DRegistration same(shots.get(), s_volume);
			EXPECT_FALSE(same.p_multipleDRRs.value());
			EXPECT_TRUE(same.p_parameterMode.attribute("hidden").empty());
			EXPECT_NE(same.seqMotion(), nullptr);
			ASSERT_TRUE(same.origPars().has_value());
			EXPECT_FALSE(log.contains("Enabling individual DRRs."));
		}
		auto mixed = Fx::makeShots(3, 90.0);
		mixed->replace(1, std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(ImageDescriptor(PixelType::Float, 64, 80)))));
		mixed->replace(2, std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(ImageDescriptor(PixelType::Float, 50, 40)))));
		LogRecorder log;
		std::vector<SharedImageSet*> deleted;
		Gl2D3DRegistration reg(mixed.get(), s_volume);
		reg.signalDrrDeleted.connect(nullptr, [&](SharedImageSet* d) { deleted.push_back(d); });
		EXPECT_TRUE(reg.p_multipleDRRs.value());
		size_t announced = 0;
		for (const Log::Record& r : log.records())
			announced += r.text == "Enabling individual DRRs." && r.level == Log::INFO && r.category == "CT.Gl2D3DRegistration";
		EXPECT_EQ(announced, 1u);
		EXPECT_EQ(reg.drr(0), nullptr);
		reg.evaluate();
		ASSERT_EQ(reg.numDRRs(), 3);
		EXPECT_EQ(reg.drr(1)->get(0)->descriptor().width, 64);
		EXPECT_EQ(reg.drr(2)->get(0)->descriptor().height, 40);
		EXPECT_EQ(reg.drr(7), reg.drr(2)) << "beyond the slots: the last";
		mixed->setFocus(1);
		EXPECT_EQ(reg.drr(-1), reg.drr(1));
		SharedImageSet* second = reg.drr(1);
		SharedImageSet* third = reg.drr(2);
		mixed->setFocus(0); // the single slot's reference shot is the focused one
		reg.p_multipleDRRs = false;
		EXPECT_EQ(reg.numDRRs(), 1);
		EXPECT_EQ(deleted, (std::vector<SharedImageSet*>{second, third}));
		EXPECT_EQ(reg.numSimilarityMeasures(), 1);

		// Shots without cone-beam metadata: no record, and compute refuses them.
		SharedImageSet plain(std::unique_ptr<MemImage>(TypedImage<float>::create(ImageDescriptor(PixelType::Float, 8, 8))));
		Gl2D3DRegistration bare(&plain, s_volume);
		EXPECT_FALSE(bare.origPars().has_value());
		EXPECT_EQ(bare.seqMotion(), nullptr);
		bare.compute();
		EXPECT_EQ(bare.status(), 2);

		// A set without frames: status 2, and a cost of 0 without a division.
		auto empty = CT::Utils::makeConeBeamData();
		Gl2D3DRegistration none(empty.get(), s_volume);
		none.compute();
		EXPECT_EQ(none.status(), 2);
		EXPECT_EQ(none.evaluate(), 0.0);
		EXPECT_EQ(none.computeDrr(-1), nullptr);
	}

	TEST_F(Gl2D3DRegistrationTest, DrrMasksFollowTheSettings)
	{
		auto shots = Fx::makeShots(2, 90.0);
		auto shotMask = std::make_shared<IntensityMask>(PixelType::Float, 0.01f);
		shots->setMask(shotMask, 0);
		shots->setMask(shotMask, 1);
		Gl2D3DRegistration reg(shots.get(), s_volume);
		reg.evaluate();
		SharedImageSet& drr = *reg.drr(0);
		const auto kind = [&]() -> std::string {
			const std::shared_ptr<Mask> set = drr.mask(-1), frame = drr.mask(0);
			if (set != frame)
				return "set and frame differ";
			if (!set)
				return "none";
			if (DrrZeroMask::isOver<float>(set.get(), shotMask.get()))
				return "zero mask over the shot mask";
			if (dynamic_cast<IntensityMask*>(set.get()))
				return "intensity";
			return "other";
		};
		struct Case
		{
			bool drrMask, projMask;
			Gl2D3DRegistration::DRRMode mode;
			const char* expected;
		};
		const Case cases[] = {
			{false, false, Gl2D3DRegistration::DRRMode::Full, "none"},
			{true, false, Gl2D3DRegistration::DRRMode::Full, "intensity"},
			{true, true, Gl2D3DRegistration::DRRMode::Full, "zero mask over the shot mask"},
			{true, true, Gl2D3DRegistration::DRRMode::Masked, "intensity"},
			{false, true, Gl2D3DRegistration::DRRMode::Masked, "none"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.expected);
			reg.p_drrMode = c.mode;
			reg.p_projMask = c.projMask;
			reg.p_drrMask = c.drrMask;
			EXPECT_EQ(kind(), c.expected);
			// The measure holds the DRR image with that mask.
			EXPECT_EQ(reg.similarityMeasure().image1(), drr.get(0));
		}
		// Switching on through setDrrZeroMask: cleared first, then installed through the change signal.
		reg.p_drrMode = Gl2D3DRegistration::DRRMode::Full;
		reg.setDrrZeroMask(true, -1);
		EXPECT_TRUE(reg.p_drrMask.value());
		EXPECT_EQ(kind(), "zero mask over the shot mask");
		reg.setDrrZeroMask(false, 0);
		EXPECT_EQ(kind(), "none");
		// Masked cost still computes.
		reg.p_drrMask = true;
		EXPECT_GT(reg.evaluate(), 0.9);
	}

	TEST_F(Gl2D3DRegistrationTest, Configuration)
	{
		auto shots = Fx::makeShots(1, 0.0);
		Gl2D3DRegistration reg(shots.get(), s_volume);
		reg.setOptimizer(std::make_shared<OptimizerNL>(6, 34));
		reg.similarityMeasure().setMode(3);
		Properties p;
		reg.configuration(&p);
		ASSERT_NE(p.subProperties("similarityMeasure"), nullptr);
		ASSERT_NE(p.subProperties("Optimizer"), nullptr);
		bool hidden = false;
		for (const auto& [k, v] : p.subProperties("Optimizer")->attributes())
			hidden |= k == "hidden" && v == "true";
		EXPECT_TRUE(hidden);
		for (const char* key : {"generatorId", "sequentialMode", "parameterMode", "drrMode", "useVolumeMatrix", "projMask",
								"drrMask", "halfResolution", "singleFrame", "multipleDRRs"})
			EXPECT_TRUE(p.contains(key)) << key;

		Gl2D3DRegistration other(shots.get(), s_volume);
		int signals = 0;
		other.signalParametersChanged.connect(nullptr, [&] { ++signals; });
		other.configure(&p);
		EXPECT_EQ(signals, 1);
		EXPECT_EQ(other.similarityMeasure().mode(), 3);
		Properties without;
		reg.similarityMeasure().setMode(2);
		reg.Algorithm::configuration(&without);
		other.configure(&without);
		EXPECT_EQ(other.similarityMeasure().mode(), 3) << "without the block the measure keeps its settings";
	}

	TEST_F(Gl2D3DRegistrationTest, ProjectorFormLocalSimilarityImageAndWeights)
	{
		auto shots = Fx::makeShots(2, 90.0);
		Gl2D3DRegistration full(shots.get(), s_volume);
		full.evaluate();
		const std::vector<float> reference = pixels(*full.computeDrr(0));

		// The projector-only form renders the projector's volume; it has no volume matrix to apply.
		GlConeBeamForward projector(*s_volume->gl(-1));
		Gl2D3DRegistration reg(shots.get(), &projector);
		EXPECT_EQ(reg.volume(), nullptr);
		reg.p_useVolumeMatrix = true;
		Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
		moved(0, 3) = 10.0;
		s_volume->setMatrixToWorld(moved);
		reg.evaluate();
		EXPECT_EQ(pixels(*reg.computeDrr(0)), reference);
		s_volume->setMatrixToWorld(Eigen::Matrix4d::Identity());

		// The local similarity map of the focused shot, with the local measure.
		reg.similarityMeasure().setMode(3);
		reg.setLocalSimilarityImage(true);
		ASSERT_NE(reg.similarityImage(), nullptr);
		EXPECT_EQ(reg.similarityImage()->size(), 0);
		const double lncc = reg.evaluate();
		EXPECT_GT(lncc, 0.9);
		ASSERT_EQ(reg.similarityImage()->size(), 1);
		EXPECT_EQ(reg.similarityImage()->get(0)->descriptor().width, Fx::kDetector);
		reg.evaluate();
		EXPECT_EQ(reg.similarityImage()->size(), 1) << "the next map replaces the first";
		reg.setLocalSimilarityImage(false);
		EXPECT_EQ(reg.similarityImage(), nullptr);

		// One weight image serves every shot; zero weights leave nothing to compare.
		int signals = 0;
		reg.signalWeightsChanged.connect(nullptr, [&] { ++signals; });
		auto zeros = TypedImage<float>::create(ImageDescriptor(PixelType::Float, Fx::kDetector, Fx::kDetector));
		std::fill(zeros->pointer(), zeros->pointer() + zeros->size(), 0.0f);
		SharedImage weight(std::unique_ptr<MemImage>(std::move(zeros)));
		reg.setWeightImages({&weight});
		EXPECT_EQ(signals, 1);
		reg.setWeightImages(reg.weightImages());
		EXPECT_EQ(signals, 2);
		LogRecorder log;
		EXPECT_EQ(reg.evaluate(), 0.0);
		reg.setWeightImages({});
		EXPECT_NEAR(reg.evaluate(), lncc, 1e-6);
	}

	TEST_F(Gl2D3DRegistrationTest, CompatibilityResetAndSignals)
	{
		auto shots = Fx::makeShots(2, 90.0);
		auto otherShots = Fx::makeShots(1, 0.0);
		struct Case
		{
			std::vector<Data*> data;
			bool compatible;
		};
		const Case cases[] = {
			{{shots.get(), s_volume}, true},
			{{s_volume, shots.get()}, true},
			{{shots.get()}, false},
			{{shots.get(), otherShots.get()}, false},
			{{shots.get(), s_volume, otherShots.get()}, false},
		};
		for (size_t i = 0; i < std::size(cases); ++i)
		{
			Algorithm* created = nullptr;
			EXPECT_EQ(Gl2D3DRegistration::createCompatible(DataList(cases[i].data), &created), cases[i].compatible) << i;
			EXPECT_EQ(created != nullptr, cases[i].compatible) << i;
			delete created;
		}

		// reset puts the geometry of construction back; resetOrigParams takes the current one.
		Gl2D3DRegistration reg(shots.get(), s_volume);
		ConeBeamGeometry& g = geometry(*shots);
		const auto original = g.m_pars;
		g.m_pars[9] += 5.0;
		reg.reset();
		EXPECT_TRUE(g.m_pars == original);
		g.m_pars[10] += 2.0;
		reg.resetOrigParams();
		g.m_pars[10] = 0.0;
		reg.reset();
		EXPECT_EQ(g.m_pars[10], original[10] + 2.0);
		g.m_pars = original;

		// In mode Full, a changed shot image brings the DRR masks up to date (here: a shot mask added later).
		reg.p_drrMode = Gl2D3DRegistration::DRRMode::Full;
		reg.p_projMask = true;
		reg.p_drrMask = true;
		reg.evaluate();
		EXPECT_NE(dynamic_cast<IntensityMask*>(reg.drr(0)->mask(0).get()), nullptr);
		auto shotMask = std::make_shared<IntensityMask>(PixelType::Float, 0.01f);
		shots->setMask(shotMask, 0);
		shots->get(0)->setDirtyMem();
		EXPECT_TRUE(DrrZeroMask::isOver<float>(reg.drr(0)->mask(0).get(), shotMask.get()));

		// The measure settings spread to every shot's measure.
		auto mixed = Fx::makeShots(2, 90.0);
		mixed->replace(1, std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(ImageDescriptor(PixelType::Float, 40, 40)))));
		Gl2D3DRegistration multi(mixed.get(), s_volume);
		multi.evaluate();
		ASSERT_EQ(multi.numSimilarityMeasures(), 2);
		int changes = 0;
		multi.signalParametersChanged.connect(nullptr, [&] { ++changes; });
		multi.similarityMeasure().setMode(3);
		multi.similarityMeasureChanged();
		EXPECT_EQ(multi.similarityMeasure(1)->mode(), 3);
		EXPECT_EQ(changes, 1);
		SharedImage* second = multi.similarityMeasure(1)->image2();
		ASSERT_NE(second, nullptr);
		multi.resetInternalSimilarityImage2();
		EXPECT_EQ(multi.similarityMeasure(1)->image2(), second);
	}

	TEST_F(Gl2D3DRegistrationTest, RefusedShotIsLoggedAndTheCostGoesOn)
	{
		// A shot of double pixels has no GPU form: the measure refuses it and keeps its image.
		auto shots = Fx::makeShots(2, 90.0);
		shots->replace(1, std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<double>::create(
							  ImageDescriptor(PixelType::Double, Fx::kDetector, Fx::kDetector)))));
		Gl2D3DRegistration reg(shots.get(), s_volume);
		EXPECT_TRUE(reg.p_multipleDRRs.value());
		LogRecorder log;
		Selection only = shots->selection();
		only.setSelected(0, true);
		shots->setSelection(only);
		const double first = reg.evaluate();
		EXPECT_FALSE(log.contains("Unable to set image 2 in similarity measure"));
		shots->setSelection(Selection());
		const double both = reg.evaluate();
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.Gl2D3DRegistration", "Unable to set image 2 in similarity measure"));
		EXPECT_GT(first, 0.99);
		EXPECT_LT(both, first) << "the refused shot's measure has nothing to compare and counts 0";
	}

	namespace
	{
		/// Follows the tasks of a run by their text; cancels when the task whose text begins with `cancelIn`
		/// reports step `cancelAt`, and counts what that task reports after it.
		class CancellingProgress : public Progress
		{
		public:
			void onTaskAdded(Task* task) override { texts.push_back(task->text()); }
			void onTaskUpdated(const Task* task) override
			{
				if (task->text().rfind(cancelIn, 0) != 0)
					return;
				if (wasCanceled())
				{
					++updatesAfterCancel;
					return;
				}
				fractions.push_back(task->fraction());
				if (task->currentStep() >= cancelAt)
					cancel();
			}
			std::string cancelIn;
			int cancelAt = 1;
			std::vector<std::string> texts;
			std::vector<double> fractions;
			int updatesAfterCancel = 0;
		};

		bool anyError(const LogRecorder& log)
		{
			for (const Log::Record& r : log.records())
				if (r.level >= Log::ERROR)
					return true;
			return false;
		}
	}

	// A Cancel during one of the evaluations outside the search (the start pose's score, the result's score)
	// stops at the next shot: the run ends cancelled without an error or a verdict, and the bar has moved shot
	// by shot until then. Six small shots, so that there is a "between two shots". A Cancel as the search's
	// first evaluation begins ends that evaluation at its first shot: the pose penalty, which weighs finished
	// evaluations only, is not asked for it.
	TEST_F(Gl2D3DRegistrationTest, ACancelWhileShotsAreComparedStopsAtTheNextShot)
	{
		struct Row
		{
			const char* task;	   ///< the task whose report at step cancelAt cancels (none: the search's start)
			int cancelAt;
			int reports;		   ///< that task's reports until the Cancel
			int searchEvaluations; ///< the search's evaluations the run reaches
			int penalties;		   ///< the pose penalty's asks
		};
		const Row rows[] = {{"Comparing the shots", 2, 2, 0, 0}, {nullptr, 0, 0, 1, 0}, {"Scoring the result", 1, 1, 3, 3}};
		auto shots = Fx::makeShots(6, 150.0, {}, 24);
		const Eigen::Matrix4d truth = Fx::truthIso();
		std::mt19937 rng(5);
		for (const Row& row : rows)
		{
			const std::string where = row.task ? std::string(row.task) : std::string("the search's first evaluation");
			SCOPED_TRACE(where);
			ConeBeamGeometry& g = geometry(*shots);
			g.setIsoMatrix(perturbed(truth, 3.0, 2.0, rng));
			CancelledRegistration reg(shots.get(), s_volume);
			reg.p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
			CancellingProgress progress;
			progress.cancelIn = row.task ? row.task : "(the search's start)";
			progress.cancelAt = row.cancelAt;
			reg.setProgress(&progress);
			if (!row.task)
				reg.toCancel = &progress;
			int penalties = 0;
			reg.setPosePenalty([&](int, const double*) {
				++penalties;
				return 1.0;
			});
			std::shared_ptr<Optimizer> optimizer = reg.createDefaultOptimizer();
			optimizer->setMaxEvaluations(3);
			reg.setOptimizer(optimizer);
			const Eigen::Matrix4d start = g.isoMatrix();
			LogRecorder log;
			reg.compute();
			std::cout << where << ": status " << reg.status() << ", search evaluations "
					  << reg.evaluations << ", penalties " << penalties << ", reports " << progress.fractions.size()
					  << ", after the cancel " << progress.updatesAfterCancel << "\n";
			EXPECT_EQ(reg.status(), Gl2D3DRegistration::Cancelled);
			EXPECT_EQ(reg.evaluations, row.searchEvaluations);
			EXPECT_EQ(penalties, row.penalties);
			EXPECT_EQ(progress.updatesAfterCancel, 0) << "no shot compared after the Cancel";
			ASSERT_EQ(progress.fractions.size(), size_t(row.reports));
			if (!progress.fractions.empty())
			{
				EXPECT_GT(progress.fractions.front(), 0.0);
			}
			EXPECT_TRUE(std::is_sorted(progress.fractions.begin(), progress.fractions.end()));
			EXPECT_FALSE(anyError(log)) << "a Cancel is no error";
			EXPECT_FALSE(log.contains(3, "CT.Gl2D3DRegistration", "registration")) << "no verdict on a cancelled run";
			EXPECT_TRUE(std::isnan(reg.resultSimilarity()));
			if (row.searchEvaluations == 0)
			{
				EXPECT_TRUE(g.isoMatrix().isApprox(start, 1e-12)) << "cancelled before the search: the geometry is untouched";
			}
		}
	}

	// Modern geometry with no generator chosen has nothing to optimise: the run says so at once, before it
	// renders a single shot, in the registration's own words.
	TEST_F(Gl2D3DRegistrationTest, NoGeneratorIsRefusedBeforeAnyShotIsRendered)
	{
		auto shots = Fx::makeShots(3, 90.0, {}, 24);
		ConeBeamMetadata::get(*shots).syncToModernGeometry();
		Gl2D3DRegistration reg(shots.get(), s_volume);
		CancellingProgress progress;
		reg.setProgress(&progress);
		LogRecorder log;
		reg.compute();
		EXPECT_EQ(reg.status(), Gl2D3DRegistration::Error);
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.Gl2D3DRegistration", "No geometry generator to optimise"));
		EXPECT_TRUE(progress.texts.empty()) << "nothing was scored";
	}

	namespace
	{
		/// A skull-like phantom: a shell symmetric under a half turn about every axis, and two small inner
		/// features that alone tell a pose from itself turned over.
		std::vector<Fx::Ellipsoid> shell()
		{
			return {{{0, 0, 0}, {42, 36, 45}, {0, 0, 0}, 0.03},
					{{0, 0, 0}, {38, 32, 41}, {0, 0, 0}, -0.03},
					{{10, 18, -12}, {8, 6, 7}, {0, 0, 0}, 0.05},
					{{-14, -6, 20}, {6, 5, 5}, {0, 0, 0}, 0.04}};
		}

		/// The iso matrix turned by 180° about the volume's z axis.
		Eigen::Matrix4d turnedOver(const Eigen::Matrix4d& iso)
		{
			Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
			turn.block<3, 3>(0, 0) = Eigen::AngleAxisd(std::numbers::pi, Eigen::Vector3d::UnitZ()).toRotationMatrix();
			return iso * turn;
		}
	}

	// A Global-mode result that the shots cannot tell from a wrong one is warned about, whatever its score: one
	// that scores about as well turned over (the run started near the pose turned over ends there, its global
	// NCC far above the low-similarity line), and one that moved beyond the capture range. A near start ends at
	// the truth without a word, and the front end's switch silences every verdict. A small skull-like phantom
	// of its own: a 32³ volume, two 40² shots.
	TEST_F(Gl2D3DRegistrationTest, AResultTheShotsCannotTellFromAWrongOneIsWarned)
	{
		struct Row
		{
			const char* name;
			bool turned;     ///< started from the truth turned over, else from a perturbed truth
			double t, theta; ///< the perturbation (mm, degrees)
			bool warnings;
			const char* expected; ///< the verdict's words (null: nothing logged)
		};
		const Row rows[] = {{"turned over", true, 2.0, 2.0, true, "turned by 180 degrees"},
							{"beyond the capture range", false, 30.0, 15.0, true, "from its start"},
							{"near", false, 3.0, 2.0, true, nullptr},
							{"turned over, silenced", true, 2.0, 2.0, false, nullptr}};
		const std::unique_ptr<SharedImageSet> volume = Fx::makeVolume(shell(), 32, 3.0);
		ASSERT_NE(volume->gl(-1), nullptr);
		auto shots = Fx::makeShots(2, 90.0, {}, 40, shell());
		const Eigen::Matrix4d truth = Fx::truthIso();
		std::mt19937 rng(12);
		for (const Row& row : rows)
		{
			SCOPED_TRACE(row.name);
			ConeBeamGeometry& g = geometry(*shots);
			Fx::setGeometry(g, 90.0, Fx::kTruth);
			const Eigen::Matrix4d from = row.turned ? turnedOver(truth) : truth;
			g.setIsoMatrix(Fx::perturbed(from, row.t, row.theta, rng));
			const Eigen::Matrix4d start = g.isoMatrix();
			Gl2D3DRegistration reg(shots.get(), volume.get());
			reg.p_parameterMode = Gl2D3DRegistration::ParameterMode::Global;
			reg.setWarnOnLowSimilarity(row.warnings);
			LogRecorder log;
			reg.compute();
			ASSERT_EQ(reg.status(), 0);
			const Eigen::Matrix4d end = g.isoMatrix();
			const double moved = Fx::translationError(end, start), turned = Fx::rotationError(end, start);
			std::cout << row.name << ": ends " << Fx::translationError(end, truth) << " mm, " << Fx::rotationError(end, truth)
					  << " deg from the truth, moved " << moved << " mm / " << turned << " deg, similarity " << reg.resultSimilarity()
					  << "\n";
			for (const Log::Record& r : log.records())
				if (r.category == "CT.Gl2D3DRegistration")
					std::cout << "  " << r.text << "\n";
			if (!row.expected)
			{
				EXPECT_EQ(log.count("CT.Gl2D3DRegistration"), 0u);
				continue;
			}
			EXPECT_TRUE(log.contains(3, "CT.Gl2D3DRegistration", row.expected)) << row.expected;
			if (row.turned)
			{
				// Ended turned over, scoring well: the low-similarity line alone would have let it pass.
				EXPECT_GT(Fx::rotationError(end, truth), 150.0);
				EXPECT_GE(reg.resultSimilarity(), Gl2D3DRegistration::kLowSimilarity);
			}
			else
			{
				std::ostringstream figure;
				figure << "moved the pose " << moved << " mm";
				EXPECT_TRUE(log.contains(3, "CT.Gl2D3DRegistration", figure.str())) << figure.str();
				EXPECT_TRUE(log.contains(3, "CT.Gl2D3DRegistration", "20 mm / 10 degrees"));
			}
		}
	}
}
