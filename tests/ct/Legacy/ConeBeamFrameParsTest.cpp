#include "ct/Legacy/ConeBeamFramePars.h"
#include "host/core/Log.h"
#include "host/lib/Pose.h"
#include "host/lib/TrackingSequence.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>
#include <numbers>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace ConeBeamFrameParsTest
{
	namespace
	{
		const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();

		Eigen::Matrix4d rotZ(double deg)
		{
			Eigen::Matrix4d m = I;
			m.block<3, 3>(0, 0) = Eigen::AngleAxisd(deg * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
			return m;
		}

		Eigen::Matrix4d translation(double x, double y, double z)
		{
			Eigen::Matrix4d m = I;
			m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
			return m;
		}

		std::vector<int> keyFrames(const ConeBeamFramePars& p)
		{
			std::vector<Eigen::Matrix4d> mats;
			std::vector<int> frames;
			p.isoMatrixAll(mats, frames);
			return frames;
		}

		std::vector<Eigen::Matrix4d> keyMatrices(const ConeBeamFramePars& p)
		{
			std::vector<Eigen::Matrix4d> mats;
			std::vector<int> frames;
			p.isoMatrixAll(mats, frames);
			return mats;
		}

		TrackingSequence* sequenceOf(std::vector<Eigen::Matrix4d> poses, std::vector<double> stamps = {})
		{
			return new TrackingSequence(std::move(poses), std::move(stamps));
		}
	}

	TEST(ConeBeamFramePars, DefaultState)
	{
		ConeBeamFramePars p;
		EXPECT_EQ(p.detMatrix(0), I);
		EXPECT_EQ(p.detMatrix(-1), I);
		EXPECT_EQ(p.detMatrix2(0), I);
		EXPECT_EQ(p.isoMat(0), I);
		EXPECT_EQ(p.isoMatrix(0), I);
		EXPECT_EQ(p.isoMatrixCount(), 0);
		EXPECT_TRUE(p.useIsoMatrix());
		EXPECT_FALSE(p.affineMode());
		EXPECT_EQ(p.splitAngle(3), 0.0);
		EXPECT_EQ(p.trackingCount(), 0);
		EXPECT_FALSE(p.hasAnyMotion());
	}

	TEST(ConeBeamFramePars, DetectorParametersAndMatrices)
	{
		ConeBeamFramePars p;
		const Eigen::Matrix4d m = Pose::eulerToMat(Eigen::Vector3d(1, -2, 3), Eigen::Vector3d(10, -20, 30));
		p.setDetMatrix(2, m);
		EXPECT_TRUE(p.detMatrix(2).isApprox(m, 1e-12));
		EXPECT_EQ(p.detMatrix(1), I);
		EXPECT_EQ(p.detMatrix(3), I);

		double out[6] = {};
		p.detPars(2, out, 6);
		EXPECT_NEAR(out[0], 1.0, 1e-12);
		EXPECT_NEAR(out[5], 30.0, 1e-12);

		// setDetPar grows the list; setDetPars never does and leaves frames without parameters alone.
		p.setDetPar(4, 0, 7.0);
		p.detPars(4, out, 1);
		EXPECT_EQ(out[0], 7.0);
		const double values[6] = {1, 2, 3, 4, 5, 6};
		p.setDetPars(9, values, 6);
		out[0] = -1.0;
		p.detPars(9, out, 6);
		EXPECT_EQ(out[0], -1.0);
		p.detPars(-1, out, 6);
		p.setDetPar(-1, 0, 1.0);
		p.setDetPar(0, -1, 1.0);
		p.setDetPar(0, 12, 1.0);
		std::vector<int> frames;
		std::vector<Eigen::Matrix4d> mats;
		EXPECT_EQ(p.detMatrixAll(frames, mats), 2);
		EXPECT_EQ(frames, (std::vector<int>{2, 4}));
		EXPECT_TRUE(mats[0].isApprox(m, 1e-12));
		EXPECT_TRUE(p.hasMotion(2) && p.hasMotion(4) && !p.hasMotion(3));

		// A NaN counts as motion; all-zero frames are still and their tags cleared.
		p.setDetPar(3, 2, std::numeric_limits<double>::quiet_NaN());
		p.setDetMatrix(2, I);
		EXPECT_EQ(p.detMatrixAll(frames, mats), 2);
		EXPECT_EQ(frames, (std::vector<int>{3, 4}));
		EXPECT_FALSE(p.hasMotion(2));
	}

	TEST(ConeBeamFramePars, AffineMode)
	{
		ConeBeamFramePars p;
		p.resize(10);
		p.setAffineMode(true);
		EXPECT_TRUE(p.affineMode());
		// Six detector values and six extras form one affine parameter set.
		const double v[12] = {1, 2, 3, 0, 0, 90, 0.5, 0, 0, 0.1, 0, 0};
		p.setDetPars(4, v, 12);
		const Eigen::Matrix4d expected = Pose::affineToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 90),
														   Eigen::Vector3d(0.5, 0, 0), Eigen::Vector3d(0.1, 0, 0));
		EXPECT_TRUE(p.detMatrix(4).isApprox(expected, 1e-12));
		double out[12] = {};
		p.detPars(4, out, 12);
		for (int k = 0; k < 12; ++k)
			EXPECT_EQ(out[k], v[k]) << k;
		p.setDetPar(4, 6, 0.0);
		p.setDetPar(4, 9, 0.0);
		EXPECT_TRUE(p.detMatrix(4).isApprox(Pose::eulerToMat(v), 1e-12));
		p.setAffineMode(false);
		EXPECT_FALSE(p.affineMode());
		p.setDetPar(4, 6, 3.0);  // no extras any more: ignored
		EXPECT_TRUE(p.detMatrix(4).isApprox(Pose::eulerToMat(v), 1e-12));
	}

	TEST(ConeBeamFramePars, SplitRotation)
	{
		ConeBeamFramePars p;
		p.setSplitCenter(Eigen::Vector3d(0, 10, 0));
		p.setSplitAngle(2, 90);
		EXPECT_EQ(p.splitAngle(2), 90.0);
		EXPECT_EQ(p.splitAngle(1), 0.0);
		EXPECT_EQ(p.splitAngle(-1), 0.0);
		// A quarter turn about x around (0, 10, 0): with T the translation by the centre, T⁻¹·E·T.
		const Eigen::Matrix4d m = p.detMatrix2(2);
		const Eigen::Matrix4d E = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(90, 0, 0));
		EXPECT_TRUE(m.isApprox(translation(0, -10, 0) * E * translation(0, 10, 0), 1e-12));
		EXPECT_TRUE((m * Eigen::Vector4d(0, -10, 0, 1)).isApprox(Eigen::Vector4d(0, -10, 0, 1), 1e-12));
		EXPECT_EQ(p.detMatrix2(5), I);

		// Before a centre is set the split rotation turns about the origin.
		ConeBeamFramePars q;
		q.setSplitAngle(0, 90);
		EXPECT_TRUE(q.detMatrix2(0).isApprox(E, 1e-12));
	}

	TEST(ConeBeamFramePars, SetIsoMatrixChangesOneFrameOnly)
	{
		const Eigen::Matrix4d A = rotZ(10), M = rotZ(20), M2 = translation(1, 2, 3);
		ConeBeamFramePars p;
		p.setIsoMatrix(5, M);
		EXPECT_EQ(keyFrames(p), (std::vector<int>{5, 6}));
		EXPECT_EQ(p.isoMat(4), I);
		EXPECT_EQ(p.isoMat(5), M);
		EXPECT_EQ(p.isoMat(6), I);
		EXPECT_EQ(p.isoMat(100), I);

		ConeBeamFramePars q;
		q.addIsoMatrix(0, A, false, nullptr);
		q.setIsoMatrix(5, M);
		EXPECT_EQ(keyFrames(q), (std::vector<int>{0, 5, 6}));
		EXPECT_EQ(keyMatrices(q), (std::vector<Eigen::Matrix4d>{A, M, A}));
		q.setIsoMatrix(6, M2);
		EXPECT_EQ(keyFrames(q), (std::vector<int>{0, 5, 6, 7}));
		EXPECT_EQ(keyMatrices(q), (std::vector<Eigen::Matrix4d>{A, M, M2, A}));
		q.setIsoMatrix(5, A);  // both keys exist: only the key changes
		EXPECT_EQ(keyMatrices(q), (std::vector<Eigen::Matrix4d>{A, A, M2, A}));
		q.setIsoMatrix(3, M);  // key 4 does not exist, frame 3 lies before key 5: inserted with the old matrix after
		EXPECT_EQ(keyFrames(q), (std::vector<int>{0, 3, 4, 5, 6, 7}));
		EXPECT_EQ(q.isoMat(3), M);
		EXPECT_EQ(q.isoMat(4), A);
		const std::vector<int> keys = keyFrames(q);
		{
			LogRecorder rec(0);
			q.setIsoMatrix(-1, M2);  // a negative frame is refused
			EXPECT_TRUE(rec.contains(Log::ERROR, "CT.ConeBeamFramePars", "setIsoMatrix: the frame index -1 is outside"));
		}
		EXPECT_EQ(keyFrames(q), keys);
		EXPECT_EQ(q.isoMat(0), A);
		EXPECT_EQ(q.isoMat(-1), I);
		q.setUseIsoMatrix(false);
		EXPECT_EQ(q.isoMat(3), I);
		EXPECT_FALSE(q.useIsoMatrix());
	}

	TEST(ConeBeamFramePars, AddAndRemoveIsoMatrix)
	{
		const Eigen::Matrix4d A = rotZ(10), M = translation(0, 0, 4), K = rotZ(-30), m = translation(1, 0, 0);
		ConeBeamFramePars p;
		p.addIsoMatrix(0, A, false, nullptr);
		p.setIsoMatrix(5, M);
		p.removeIsoMatrix(5);
		EXPECT_EQ(keyFrames(p), (std::vector<int>{0, 6}));
		EXPECT_TRUE(keyMatrices(p)[1].isApprox(A * M.inverse() * A, 1e-12));
		p.removeIsoMatrix(42);
		EXPECT_EQ(keyFrames(p).size(), 2u);
		p.removeIsoMatrix(0);
		EXPECT_TRUE(keyMatrices(p)[0].isApprox(A * M.inverse() * A * A.inverse(), 1e-12));

		ConeBeamFramePars q;
		q.addIsoMatrix(3, K, false, nullptr);
		q.addIsoMatrix(3, m, true, nullptr);
		EXPECT_TRUE(keyMatrices(q)[0].isApprox(K * m, 1e-12));
		q.addIsoMatrix(3, m, false, nullptr);
		EXPECT_EQ(keyMatrices(q)[0], m);
		q.addIsoMatrix(1, K, false, nullptr);  // appended, not sorted
		EXPECT_EQ(keyFrames(q), (std::vector<int>{3, 1}));
		EXPECT_EQ(q.isoMat(2), K);
		EXPECT_EQ(q.isoMat(3), m);
	}

	TEST(ConeBeamFramePars, IsoParametersInKeyMode)
	{
		ConeBeamFramePars p;
		p.addIsoMatrix(0, rotZ(10), false, nullptr);
		p.addIsoMatrix(4, translation(1, 2, 3), false, nullptr);
		std::vector<double> pars(12);
		p.isoMatrixParsAll(pars.data());
		EXPECT_NEAR(pars[5], 10.0, 1e-12);
		EXPECT_NEAR(pars[6], 1.0, 1e-12);
		pars[5] = 45.0;
		pars[8] = -3.0;
		p.setIsoPars(12, pars.data());
		EXPECT_TRUE(p.isoMat(0).isApprox(rotZ(45), 1e-12));
		EXPECT_TRUE(p.isoMat(4).isApprox(translation(1, 2, -3), 1e-12));
		// Fewer sets than keys change only the first keys.
		pars[5] = 0.0;
		p.setIsoPars(6, pars.data());
		EXPECT_TRUE(p.isoMat(0).isApprox(I, 1e-12));
		EXPECT_TRUE(p.isoMat(4).isApprox(translation(1, 2, -3), 1e-12));
	}

	TEST(ConeBeamFramePars, IsoParametersInBlockModeSpreadTheCorrection)
	{
		// Six keys with identity steps; the tags make motion-free runs that start at keys.
		auto build = [](const std::vector<int>& tags)
		{
			ConeBeamFramePars p;
			for (int k : {0, 10, 20, 30, 40, 50})
				p.addIsoMatrix(k, I, false, &I);
			p.resizeMotion(60);
			for (int t : tags)
				p.setMotionTag(t, true);
			return p;
		};
		std::vector<double> pars(12, 0.0);
		pars[5] = 30.0;   // first block: a 30° turn
		pars[11] = 90.0;  // second block: a 90° turn
		{
			// Runs (0, 20) (the largest, so neither block nor zone), (20, 15) and (50, 10): blocks at the
			// third and the sixth key.
			std::vector<int> tags = {20};
			for (int t = 35; t <= 50; ++t)
				tags.push_back(t);
			ConeBeamFramePars p = build(tags);
			EXPECT_EQ(p.defineBlocks(5), 3);
			ASSERT_EQ(p.isoMatrixCount(), 2);
			p.setIsoPars(12, pars.data());
			const std::vector<Eigen::Matrix4d> mats = keyMatrices(p);
			// The two block keys get exactly the two matrices; the keys before each take an equal share of
			// the remaining turn, the first two starting from the identity.
			const double expected[6] = {10, 20, 30, 50, 70, 90};
			for (size_t k = 0; k < 6; ++k)
				EXPECT_TRUE(mats[k].isApprox(rotZ(expected[k]), 1e-9)) << k;
			std::vector<double> back(12, 0.0);
			p.isoMatrixParsAll(back.data());
			EXPECT_NEAR(back[5], 30.0, 1e-9);
			EXPECT_NEAR(back[11], 90.0, 1e-9);
		}
		{
			// Runs (0, 19), (20, 29) (the largest: the reference zone, starting at the third key) and (50, 10):
			// blocks at the first and the sixth key; the zone's key keeps its matrix and consumes no set.
			ConeBeamFramePars p = build({19, 20, 49, 50});
			EXPECT_EQ(p.defineBlocks(5), 3);
			ASSERT_EQ(p.isoMatrixCount(), 2);
			p.setIsoPars(12, pars.data());
			const std::vector<Eigen::Matrix4d> mats = keyMatrices(p);
			const double expected[6] = {30, 15, 0, 30, 60, 90};
			for (size_t k = 0; k < 6; ++k)
				EXPECT_TRUE(mats[k].isApprox(rotZ(expected[k]), 1e-9)) << k;
			// Inside the zone only tracking counts while no block pairs exist; here block pairs exist.
			EXPECT_TRUE(p.isoMatrix(25).isApprox(rotZ(0), 1e-9));
		}
		{
			// A block pair whose first frame is no key frame reads as the identity's parameters.
			ConeBeamFramePars p = build({33, 34, 36});
			p.defineBlocks(2);
			ASSERT_EQ(p.isoMatrixCount(), 1);
			std::vector<double> back(6, 1.0);
			p.isoMatrixParsAll(back.data());
			for (double v : back)
				EXPECT_NEAR(v, 0.0, 1e-12);
		}
	}

	TEST(ConeBeamFramePars, BlockModeWithoutRelativeMatricesIsRefused)
	{
		ConeBeamFramePars p;
		for (int k : {0, 10, 20})
			p.addIsoMatrix(k, I, false, nullptr);
		Eigen::Matrix4d rel = I;
		p.addIsoMatrix(30, I, false, &rel);  // one relative matrix for four keys
		p.resizeMotion(40);
		p.setMotionTag(30, true);
		p.setMotionTag(31, true);
		p.defineBlocks(1);
		ASSERT_GT(p.isoMatrixCount(), 0);
		std::vector<double> pars(6 * size_t(p.isoMatrixCount()), 0.0);
		pars[5] = 45.0;
		LogRecorder rec(0);
		p.setIsoPars(int(pars.size()), pars.data());
		EXPECT_TRUE(rec.contains(Log::ERROR, "CT.ConeBeamFramePars", "relative matrices"));
		for (const Eigen::Matrix4d& m : keyMatrices(p))
			EXPECT_EQ(m, I);
	}

	TEST(ConeBeamFramePars, DefineBlocksCreatesKeysAndReferenceZone)
	{
		struct Case
		{
			std::vector<int> tags;
			int minSize;
			std::vector<int> keys;
			std::vector<int> taggedAfter;
			int runs;
			std::string notInBlocks;
		};
		const Case cases[] = {
			{{3, 4, 7}, 2, {4, 7}, {3}, 3, "1 of 10 are not in blocks."},
			{{3, 4, 7}, 3, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, "10 of 10 are not in blocks."},
			{{2, 3}, 1, {0}, {2}, 2, "1 of 10 are not in blocks."},
		};
		for (const Case& c : cases)
		{
			ConeBeamFramePars p;
			p.resizeMotion(10);
			for (int t : c.tags)
				p.setMotionTag(t, true);
			LogRecorder rec(0);
			EXPECT_EQ(p.defineBlocks(c.minSize), c.runs);
			EXPECT_EQ(keyFrames(p), c.keys);
			for (const Eigen::Matrix4d& m : keyMatrices(p))
				EXPECT_EQ(m, I);
			EXPECT_EQ(p.motionFrames(), c.taggedAfter);
			EXPECT_TRUE(rec.contains(Log::INFO, "CT.ConeBeamFramePars", "All blocks without motion > " + std::to_string(c.minSize) + ":"));
			EXPECT_TRUE(rec.contains(Log::INFO, "CT.ConeBeamFramePars", c.notInBlocks));
		}
		{
			// Tags at 3, 4, 7: three block lines, the largest is the first run, so no reference zone.
			ConeBeamFramePars p;
			p.resizeMotion(10);
			for (int t : {3, 4, 7})
				p.setMotionTag(t, true);
			LogRecorder rec(0);
			p.defineBlocks(2);
			EXPECT_TRUE(rec.contains(Log::INFO, "CT.ConeBeamFramePars", "0 - 2, size 3"));
			EXPECT_TRUE(rec.contains(Log::INFO, "CT.ConeBeamFramePars", "4 - 6, size 3"));
			EXPECT_TRUE(rec.contains(Log::INFO, "CT.ConeBeamFramePars", "7 - 9, size 3"));
			EXPECT_TRUE(rec.contains(Log::INFO, "CT.ConeBeamFramePars", "Largest block without motion starting at 0, size 3"));
			// No reference zone: frame 0 gets the key-frame matrix.
			p.setIsoMatrix(0, rotZ(5));
			EXPECT_TRUE(p.isoMatrix(0).isApprox(rotZ(5)));
		}
		{
			// Tags at 2, 3: the largest run 3–9 becomes the reference zone, where only tracking counts.
			ConeBeamFramePars p;
			p.resizeMotion(10);
			p.setMotionTag(2, true);
			p.setMotionTag(3, true);
			p.defineBlocks(1);
			p.addIsoMatrix(3, rotZ(7), false, nullptr);
			EXPECT_EQ(p.isoMat(5), rotZ(7));
			EXPECT_EQ(p.isoMatrix(5), I);
			EXPECT_EQ(p.isoMatrix(2), I);
			EXPECT_EQ(p.isoMatrix(10), rotZ(7));
		}
		{
			ConeBeamFramePars p;
			LogRecorder rec(0);
			EXPECT_EQ(p.defineBlocks(1), 0);
			EXPECT_TRUE(rec.contains(Log::INFO, "CT.ConeBeamFramePars", "Largest block without motion starting at 0, size 0"));
			EXPECT_TRUE(rec.contains(Log::INFO, "CT.ConeBeamFramePars", "0 of 0 are not in blocks."));
			EXPECT_EQ(p.isoMatrixCount(), 0);
		}
	}

	TEST(ConeBeamFramePars, MotionTags)
	{
		ConeBeamFramePars p;
		p.setMotionTag(4, true);
		EXPECT_TRUE(p.hasMotion(4));
		EXPECT_FALSE(p.hasMotion(3));
		EXPECT_FALSE(p.hasMotion(-1));
		EXPECT_FALSE(p.hasMotion(99));
		p.setMotionTag(-2, true);
		EXPECT_EQ(p.motionFrames(), std::vector<int>{4});
		EXPECT_TRUE(p.hasAnyMotion());
		p.resizeMotion(3);
		EXPECT_FALSE(p.hasAnyMotion());
		p.clearMotion();
		EXPECT_TRUE(p.motionFrames().empty());
	}

	TEST(ConeBeamFramePars, ClearTogglesTheTagsAndResetsValues)
	{
		ConeBeamFramePars p;
		p.resize(3);
		p.setAffineMode(true);
		p.setDetPar(1, 3, 5.0);
		p.setDetPar(1, 7, 0.5);
		p.setSplitAngle(2, 30);
		p.setMotionTag(1, true);
		p.addIsoMatrix(1, rotZ(3), false, nullptr);
		TrackingSequence* s = sequenceOf({translation(1, 0, 0)});
		p.setTrackingSequence(s, 0, 0);

		LogRecorder rec(0);
		p.clear();
		EXPECT_EQ(p.detMatrix(1), I);
		EXPECT_EQ(p.splitAngle(2), 0.0);
		EXPECT_TRUE(p.motionFrames().empty());
		EXPECT_EQ(p.isoMatrixCount(), 0);
		EXPECT_EQ(p.tracking(0), s);
		EXPECT_FALSE(rec.contains("Marked all frames."));
		p.clear();
		EXPECT_EQ(p.motionFrames(), (std::vector<int>{0, 1, 2}));
		EXPECT_TRUE(rec.contains(Log::INFO, "CT.ConeBeamFramePars", "Marked all frames."));
	}

	TEST(ConeBeamFramePars, TrackingSlotsAndPoses)
	{
		ConeBeamFramePars p;
		TrackingSequence* s = sequenceOf({translation(1, 0, 0)});
		p.setTrackingSequence(s, 3, 10);
		EXPECT_EQ(p.trackingCount(), 4);
		EXPECT_EQ(p.tracking(3), s);
		EXPECT_EQ(p.tracking(0), nullptr);
		EXPECT_EQ(p.tracking(4), nullptr);
		EXPECT_EQ(p.tracking(-1), nullptr);
		// Frames before the slot's offset use slot 0, which is empty: no tracking pose.
		EXPECT_EQ(p.isoMatrix(5), I);
		EXPECT_TRUE(p.isoMatrix(12).isApprox(translation(1, 0, 0)));
		p.setTrackingSequence(nullptr, 3, 0);
		EXPECT_EQ(p.trackingCount(), 0);
		p.setTrackingSequence(sequenceOf({I}), -1, 0);  // ignored, and not leaked
		EXPECT_EQ(p.trackingCount(), 0);

		// Two sequences starting at frames 0 and 100, without time stamps: samples by frame index.
		std::vector<Eigen::Matrix4d> first, second;
		for (int k = 0; k < 200; ++k)
		{
			first.push_back(translation(k, 0, 0));
			second.push_back(translation(0, k, 0));
		}
		ConeBeamFramePars q;
		q.setTrackingSequence(sequenceOf(first), 0, 0);
		q.setTrackingSequence(sequenceOf(second), 1, 100);
		EXPECT_TRUE(q.isoMatrix(150).isApprox(translation(0, 50, 0)));
		EXPECT_TRUE(q.isoMatrix(99).isApprox(translation(99, 0, 0)));
		EXPECT_EQ(q.isoMatrix(-1), I);
		// The tracked pose is applied after the key-frame iso matrix.
		q.addIsoMatrix(0, rotZ(90), false, nullptr);
		EXPECT_TRUE(q.isoMatrix(99).isApprox(translation(99, 0, 0) * rotZ(90)));

		// With time stamps for the frames, the pose at the frame's time; a short list falls back to samples.
		ConeBeamFramePars t;
		t.setTrackingSequence(sequenceOf({translation(0, 0, 0), translation(10, 0, 0)}, {0.0, 1.0}), 0, 0);
		t.setTrackingTimestamps({0.25});
		EXPECT_TRUE(t.isoMatrix(0).isApprox(translation(2.5, 0, 0)));
		EXPECT_TRUE(t.isoMatrix(1).isApprox(translation(10, 0, 0)));

		// A copy holds its own sequences and keeps its own use-iso flag.
		q.setUseIsoMatrix(false);
		ConeBeamFramePars copy(q);
		EXPECT_TRUE(copy.useIsoMatrix());
		ASSERT_NE(copy.tracking(0), q.tracking(0));
		copy.tracking(0)->setRegistration(translation(0, 0, 5));
		EXPECT_EQ(q.tracking(0)->registration(), I);
		const ConeBeamFramePars& self = copy;
		copy = self;
		EXPECT_NE(copy.tracking(0), nullptr);
		ConeBeamFramePars assigned;
		assigned = q;
		EXPECT_EQ(assigned.trackingCount(), 2);
		q.clearTracking();
		EXPECT_EQ(q.trackingCount(), 0);
		EXPECT_EQ(assigned.trackingCount(), 2);
	}

	TEST(ConeBeamFramePars, TrackingDelayAndRegistration)
	{
		// The first sequence's mean pose: translations averaged, rotations by quaternion average; a lost
		// reading (element (3,3) zero) takes no part.
		Eigen::Matrix4d lost = Eigen::Matrix4d::Zero();
		ConeBeamFramePars p;
		p.setTrackingSequence(sequenceOf({translation(2, 0, 0) * rotZ(10), translation(4, 0, 0) * rotZ(30), lost}), 0, 0);
		p.setTrackingSequence(sequenceOf({I, I}), 1, 0);
		p.tracking(0)->setRegistration(translation(0, 0, 9));
		const Eigen::Matrix4d mean = translation(3, 0, 0) * rotZ(20);

		p.setTrackingDelayAndRegistration(0.5, I, 1);
		EXPECT_EQ(p.tracking(1)->temporalOffset(), 0.5);
		EXPECT_TRUE(p.tracking(1)->calibration().isApprox(mean.inverse(), 1e-9));
		EXPECT_EQ(p.tracking(1)->registration(), I);
		// The first sequence got its own registration back.
		EXPECT_EQ(p.tracking(0)->registration(), translation(0, 0, 9));

		const Eigen::Matrix4d R = translation(0, 1e-6, 0);
		p.setTrackingDelayAndRegistration(0.0, R, 1);
		EXPECT_TRUE(p.tracking(1)->calibration().isApprox(mean.inverse() * R, 1e-9));
		EXPECT_TRUE(p.tracking(1)->registration().isApprox(R.inverse(), 1e-15));

		// Time mode with fewer frame time stamps than samples: only the samples with a stamp count.
		ConeBeamFramePars timed;
		timed.setTrackingSequence(sequenceOf({translation(0, 0, 0), translation(2, 0, 0), translation(40, 0, 0)}, {0, 1, 2}), 0, 0);
		timed.setTrackingSequence(sequenceOf({I, I}, {0, 1}), 1, 0);
		timed.setTrackingTimestamps({0.0, 1.0});
		timed.setTrackingDelayAndRegistration(0.0, I, 1);
		EXPECT_TRUE(timed.tracking(1)->calibration().isApprox(translation(-1, 0, 0), 1e-12));

		// Unusable slots change nothing.
		p.setTrackingDelayAndRegistration(3.0, R, 5);
		p.setTrackingDelayAndRegistration(3.0, R, -1);
		EXPECT_EQ(p.tracking(1)->temporalOffset(), 0.0);
		ConeBeamFramePars q;
		q.setTrackingSequence(sequenceOf({I}), 1, 0);
		LogRecorder rec(0);
		q.setTrackingDelayAndRegistration(3.0, R, 1);
		EXPECT_TRUE(rec.contains(Log::ERROR, "CT.ConeBeamFramePars", "first tracking slot is empty"));
		EXPECT_EQ(q.tracking(1)->temporalOffset(), 0.0);
	}

	// Indices from files or callers that would make a list grow without bound (or overflow frame + 1) are
	// refused with an error, and nothing changes.
	TEST(ConeBeamFramePars, AbsurdFrameIndicesAreRefused)
	{
		const int big[] = {std::numeric_limits<int>::max(), std::numeric_limits<int>::max() - 1, 1 << 20, -1,
						   std::numeric_limits<int>::min()};
		ConeBeamFramePars p;
		p.resize(3);
		p.setIsoMatrix(1, Eigen::Matrix4d::Identity() * 2);
		p.setMotionTag(2, true);
		const Eigen::Matrix4d moved = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6));
		for (int frame : big)
		{
			LogRecorder rec(0);
			p.setDetPar(frame, 0, 1.0);
			p.setDetMatrix(frame, moved);
			p.setIsoMatrix(frame, moved);
			p.setSplitAngle(frame, 3.0);
			p.setMotionTag(frame, true);
			p.setTrackingSequence(new TrackingSequence(), frame, 0);
			size_t errors = 0;
			for (const Log::Record& r : rec.records())
				errors += r.level == Log::ERROR && r.category == "CT.ConeBeamFramePars" &&
						  r.text.find(std::to_string(frame)) != std::string::npos;
			EXPECT_EQ(errors, 6u) << frame;
			EXPECT_EQ(p.motionFrames(), std::vector<int>{2}) << frame;
			std::vector<int> frames;
			std::vector<Eigen::Matrix4d> mats;
			EXPECT_EQ(p.detMatrixAll(frames, mats), 0) << frame;
			std::vector<int> keys;
			p.isoMatrixAll(mats, keys);
			EXPECT_EQ(keys, (std::vector<int>{1, 2})) << frame;
			EXPECT_EQ(p.splitAngle(0), 0.0);
			EXPECT_EQ(p.trackingCount(), 0);
			p.setMotionTag(2, true);
		}
		LogRecorder rec(0);
		p.resize(std::numeric_limits<int>::max());
		p.resizeMotion(std::numeric_limits<int>::max());
		p.setDetPar(0, -1, 1.0);
		p.setIsoReferenceZone(std::numeric_limits<int>::max() - 1, 5);
		EXPECT_EQ(rec.count("CT.ConeBeamFramePars"), 4u);
		// The largest accepted frame still grows the lists.
		p.setDetPar((1 << 20) - 1, 0, 1.0);
		std::vector<int> frames;
		std::vector<Eigen::Matrix4d> mats;
		EXPECT_EQ(p.detMatrixAll(frames, mats), 1);
		EXPECT_EQ(frames, std::vector<int>{(1 << 20) - 1});
	}

	// The two ways of placing an iso key take the same frame indices: a key placed by one can be changed by
	// the other, and neither stores an index that the lists would have to grow to.
	TEST(ConeBeamFramePars, AddAndSetIsoMatrixRefuseTheSameFrameIndices)
	{
		const Eigen::Matrix4d moved = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6));
		struct Case
		{
			int frame;
			bool accepted;
		};
		const Case cases[] = {{-1, false},
							  {std::numeric_limits<int>::min(), false},
							  {std::numeric_limits<int>::max(), false},
							  {1 << 20, false},
							  {(1 << 20) - 1, true}};
		for (const Case& c : cases)
		{
			for (const bool viaAdd : {true, false})
			{
				ConeBeamFramePars p;
				p.addIsoMatrix(2, translation(0, 0, 1), false, nullptr);
				LogRecorder rec(0);
				if (viaAdd)
					p.addIsoMatrix(c.frame, moved, false, &moved);
				else
					p.setIsoMatrix(c.frame, moved);
				const std::string operation = viaAdd ? "addIsoMatrix" : "setIsoMatrix";
				const bool refused = rec.contains(Log::ERROR, "CT.ConeBeamFramePars",
												  operation + ": the frame index " + std::to_string(c.frame) + " is outside");
				EXPECT_EQ(refused, !c.accepted) << operation << " " << c.frame;
				const std::vector<int> keys = keyFrames(p);
				if (c.accepted)
				{
					EXPECT_NE(std::find(keys.begin(), keys.end(), c.frame), keys.end()) << operation << " " << c.frame;
					EXPECT_TRUE(p.isoMat(c.frame).isApprox(moved)) << operation << " " << c.frame;
				}
				else
				{
					EXPECT_EQ(keys, std::vector<int>{2}) << operation << " " << c.frame;
					EXPECT_TRUE(p.isoMat(5).isApprox(translation(0, 0, 1))) << operation << " " << c.frame;
				}
			}
		}
	}
}
