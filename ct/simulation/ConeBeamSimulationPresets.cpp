/*
 * Turns the numbered geometry and motion presets into parameters and matrices of the legacy
 * cone-beam geometry, plus frame size and count. A geometry preset first undoes what an earlier
 * one left behind, then fills in its own row of the table. A motion preset places its key
 * positions as fractions of the frame count and passes them to setMotion, which rebuilds the
 * per-frame iso matrices from the geometry's current iso matrix. Motion therefore has to be set
 * again after the geometry or the frame count changes. With a reference set these entry points
 * change nothing.
 */
#include "ct/simulation/ConeBeamSimulation.h"

#include "ct/data/MotionUtils.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImage.h"

#include <Eigen/LU>

#include <algorithm>

namespace Ostrelan::CT
{
	namespace
	{
		using enum ConeBeamGeometry::Par;


		/// One scanner set-up: detector pixels (0: keep the common 512), distances, angles, detector size.
		struct GeometryPresetValues
		{
			int size;
			// 0 keeps the common 400 frames.
			int frames;
			double sourceDetDistance;
			double sourcePatDistance;
			// Degrees added to the current AngleStart, not a replacement for it: a start of 30
			// becomes 210 with a turn of 180.
			double startTurn;
			double angleRange;
			double angleTilt;
			double detSize;
			double detShearX;
		};

		/// Presets 0–7 in value order; the EOS row (5) is completed by its own steps.
		constexpr GeometryPresetValues kGeometryPresets[] = {
			{0, 0, 1200.0, 700.0, 0.0, 180.0, 0.0, 300.0, 0.0},	   // half scan
			{0, 0, 1200.0, 700.0, 0.0, 360.0, 0.0, 300.0, 0.0},	   // full scan
			{0, 0, 527.8, 334.3, 0.0, 200.0, 4.89, 130.05, -2.5},  // short scan
			{0, 1, 1200.0, 700.0, 180.0, 0.0, 0.0, 300.0, 0.0},	   // single X-ray shot
			{0, 2, 1200.0, 700.0, 180.0, 90.0, 0.0, 300.0, 0.0},   // biplanar shot
			{1800, 2, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},		   // EOS
			{2000, 0, 870.0, 670.0, 180.0, 165.0, 0.0, 200.0, 0.0}, // C-arm
			{3000, 0, 870.0, 670.0, 180.0, 165.0, 0.0, 300.0, 0.0}, // cardiovascular C-arm
		};
	}

	void ConeBeamSimulation::setGeometryPreset(GeometryPreset preset)
	{
		const int index = int(preset);
		// None is -1 and the table has eight rows, so this check also keeps the lookup below in
		// bounds.
		if (m_referenceProj || index < 0 || index > 7)
			return;
		ConeBeamGeometry& g = m_geometry;
		// The EOS preset fills these lists and switches both flags on; left in place, they would
		// carry over into the next preset.
		g.m_angles.clear();
		g.m_offsets.clear();
		g.m_useMatrices = false;
		g.m_useFanBeam = false;
		g.m_pars[ReconSize] = m_volume.descriptor().extent().maxCoeff();
		// Starts again from the stored matrix, because the EOS preset multiplies a half turn onto
		// the geometry's own one.
		g.setIsoMatrix(m_isoMatrix);
		const double start = g.m_pars[AngleStart];
		for (int k : {SourceDetDistance, SourcePatDistance, AngleRange, AngleTilt, DetSizeX, DetSizeY, DetOffsetX, DetRotation,
					  DetShearX, DetShearY})
			g.m_pars[size_t(k)] = 0.0;
		// Must come before applyEosPreset, which reads p_height to derive the detector height.
		p_width = 512;
		p_height = 512;
		p_frames = 400;

		const GeometryPresetValues& v = kGeometryPresets[index];
		if (v.size > 0)
		{
			p_width = v.size;
			p_height = v.size;
		}
		if (preset == GeometryPreset::Eos)
			applyEosPreset();
		else
		{
			g.m_pars[SourceDetDistance] = v.sourceDetDistance;
			g.m_pars[SourcePatDistance] = v.sourcePatDistance;
			g.m_pars[AngleStart] = start + v.startTurn;
			g.m_pars[AngleRange] = v.angleRange;
			g.m_pars[AngleTilt] = v.angleTilt;
			g.m_pars[DetSizeX] = v.detSize;
			g.m_pars[DetSizeY] = v.detSize;
			g.m_pars[DetShearX] = v.detShearX;
		}
		if (v.frames > 0)
			p_frames = v.frames;
	}

	void ConeBeamSimulation::applyEosPreset()
	{
		ConeBeamGeometry& g = m_geometry;
		g.m_useFanBeam = true;
		g.m_angles = {0.0, -90.0};
		g.m_offsets = {Eigen::Vector3d(0.0, -35.0, 0.0), Eigen::Vector3d(-35.0, 0.0, 0.0)};
		g.m_pars[SourceDetDistance] = 1300.0;
		g.m_pars[SourcePatDistance] = 955.0;
		g.m_pars[AngleRange] = 180.0;
		g.m_pars[AngleTilt] = 0.0;
		// Matrix use stays off while m0 and m1 are derived from the parameters; it is switched on
		// once both are stored.
		g.m_useMatrices = false;
		g.m_projMatrices.clear();
		g.m_modelViewMatrices.clear();
		// With the preset's 1800 rows this gives 1800 * 0.18 = 324.
		g.m_pars[DetSizeY] = p_height.value() * 0.18;
		// The two shots have detectors of different widths; each keeps its own projection.
		g.m_pars[DetSizeX] = 425.45454545454544;
		// The inverse model matrix takes the frame's model part out of the product. DetSizeX is
		// one value shared by both frames, so each matrix has to be computed right after its own
		// width is set.
		const Eigen::Matrix4d m0 = g.matrix(0, 2) * g.modelMatrix(0, 2).inverse();
		g.m_pars[DetSizeX] = 457.8260869565217;
		const Eigen::Matrix4d m1 = g.matrix(1, 2) * g.modelMatrix(1, 2).inverse();
		// The mean of the two widths, (425.4545 + 457.8261) / 2, stays behind as the single
		// parameter value.
		g.m_pars[DetSizeX] = 441.64031620553357;
		g.m_projMatrices = {m0, m1};
		g.m_useMatrices = true;
		g.setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, 180.0)) * g.isoMatrix());
	}

	void ConeBeamSimulation::setMotionPreset(MotionPreset preset)
	{
		if (m_referenceProj || preset == MotionPreset::None)
			return;
		const int n = p_frames.value();
		// For 400 frames q = 100, h = 200 and r = 25. Since r is at most a quarter of q, q - r is
		// never negative. Below 16 frames r is 0 and the three positions of a nod coincide.
		const int q = n / 4, h = n / 2, r = int(q * 0.25);
		const Eigen::Vector3d nodAmp(0.0, 10.0, 3.0), nodOfs(0.0, -40.0, -66.0), jitterAmp(25.0, 0.5, 5.0);
		const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
		switch (preset)
		{
			case MotionPreset::NoMotion: setMotion(0, Eigen::Vector3i::Zero(), zero, zero, false); break;
			case MotionPreset::FollowingDetector:
				// For 400 frames the positions are 100, 125 and 137, as 1.5 * 25 = 37.5 is cut to
				// 37.
				setMotion(6, Eigen::Vector3i(q, q + r, q + int(1.5 * r)), Eigen::Vector3d(0.0, -15.0, -5.0), nodOfs, false);
				break;
			case MotionPreset::NodAfter25: setMotion(4, Eigen::Vector3i(q - r, q, q + r), nodAmp, nodOfs, false); break;
			case MotionPreset::NodAfter50: setMotion(4, Eigen::Vector3i(h - r, h, h + r), nodAmp, nodOfs, false); break;
			case MotionPreset::NodAfter75: setMotion(4, Eigen::Vector3i(3 * q - r, 3 * q, 3 * q + r), nodAmp, nodOfs, false); break;
			case MotionPreset::DeviceJitter: setMotion(3, Eigen::Vector3i::Zero(), jitterAmp, zero, true); break;
			case MotionPreset::Ramp: setMotion(4, Eigen::Vector3i(q - r, q, q + r), Eigen::Vector3d(0.0, 10.0, 5.0), zero, false); break;
			case MotionPreset::IsoJitter: setMotion(4, Eigen::Vector3i::Zero(), jitterAmp, zero, true); break;
			default: break;
		}
	}

	void ConeBeamSimulation::setMotion(int par, const Eigen::Vector3i& pos, const Eigen::Vector3d& amp, const Eigen::Vector3d& ofs,
									   bool jitterMode)
	{
		if (m_referenceProj)
			return;
		if (!m_motion)
			m_motion = std::make_unique<Properties>("motion");
		m_motion->setParam("par", par);
		m_motion->setParam("pos", pos);
		m_motion->setParam("amp", amp);
		m_motion->setParam("ofs", ofs);
		m_motion->setParam("jitterMode", jitterMode);
		// Tests the parameter, not an argument, so p_motionPreset must already hold the new choice
		// when this is called; with None the existing frame matrices stay.
		if (p_motionPreset.value() == MotionPreset::None)
			return;
		std::optional<uint64_t> seed = p_randomSeed.value();
		// The motion matrices of the geometry are its per-frame iso matrices, applied before the volume
		// placement; computeMotion refuses a mode outside 1–6 with a non-zero amplitude and negative
		// positions, so no pose value outside a frame's six is ever addressed.
		m_geometry.m_frameIsoMatrices.clear();
		Utils::Motion::computeMotion(m_geometry.m_frameIsoMatrices, m_geometry.isoMatrix(), p_frames.value(), par, pos, amp, ofs,
									 jitterMode, seed, nullptr);
	}
}
