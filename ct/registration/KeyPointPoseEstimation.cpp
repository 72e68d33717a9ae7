/*
 * Fits a rigid pose that brings named volume key points onto their marked counterparts in the
 * X-ray shots, by Levenberg–Marquardt on the distances in image coordinates. The residual collects
 * its correspondences once, and the Jacobian differences that same residual, so both share one row
 * order. The initialisation builds the two, starts from the zero pose and returns the inverse of
 * the fitted matrix, with the mean of the volume key points as rotation centre. Given a mask
 * editor, it also boxes in the points of each shot that has no mask yet.
 */
#include "ct/registration/KeyPointPoseEstimation.h"

#include "ct/data/ProjectionUtils.h"
#include "ct/registration/XRay2D3DRegistrationInitialization.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/Geometry.h"
#include "host/lib/MaskEditor.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>

#include <algorithm>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kKeyPointPoseEstimationCategory = XRay2D3DRegistrationInitializationKeyPoints::kCategory;
		constexpr double kStep = 1e-4;

		Eigen::Vector3d moved(const Eigen::Matrix4d& M, const Eigen::Vector3d& p)
		{
			const Eigen::Vector4d h = M * p.homogeneous();
			return h.head<3>() / h.w();
		}
	}

	// Pairs are matched by map key, and a volume key point that a shot lacks simply yields no pair
	// there. Three volume points and two shots thus give at most six pairs, or twelve residuals.
	KeyPointResidual::KeyPointResidual(const XRay2D3DRegistrationInitializationKeyPoints& keyPoints, int numShots, SharedImageSet& shots)
		: m_shots(&shots)
	{
		const auto& shotMaps = keyPoints.shotKeyPoints();
		for (const auto& volume : keyPoints.volumeKeyPoints())
			for (int j = 0; j < numShots && size_t(j) < shotMaps.size(); ++j)
			{
				auto it = shotMaps[size_t(j)].find(volume.first);
				if (it != shotMaps[size_t(j)].end())
					m_pairs.push_back({volume.second->value(), j, it->second->value().head<2>()});
			}
	}

	std::optional<Eigen::Vector2d> KeyPointResidual::projectToImage(SharedImageSet& shots, int shot, const Eigen::Vector3d& point)
	{
		const std::vector<Eigen::Vector2d> t = Utils::project(shots, shot, {point}, ImageMath::CoordinateType::Texture);
		if (t.empty() || !t[0].allFinite())
			return std::nullopt;
		// The marked points are held in image coordinates, so the texture position is converted
		// before the two are subtracted.
		const Eigen::Vector4d h = shots.get(shot)->textureToImageMatrix() * Eigen::Vector4d(t[0].x(), t[0].y(), 0.0, 1.0);
		return Eigen::Vector2d(h.x() / h.w(), h.y() / h.w());
	}

	void KeyPointResidual::evaluate(const Eigen::VectorXd& x, Eigen::VectorXd& r, std::vector<bool>* projected) const
	{
		const Eigen::Matrix4d M = Pose::eulerToMat(x.data());
		// Zeroing first gives the vector its full length and leaves zeros for pairs that do not
		// project. Rows therefore never shift between evaluations, which the differences in the
		// Jacobian rely on.
		r.setZero(numResiduals());
		if (projected)
			projected->assign(m_pairs.size(), false);
		for (size_t k = 0; k < m_pairs.size(); ++k)
		{
			const Pair& pair = m_pairs[k];
			const std::optional<Eigen::Vector2d> predicted = projectToImage(*m_shots, pair.shot, moved(M, pair.volume));
			if (!predicted)
				continue;
			r.segment<2>(Eigen::Index(2 * k)) = pair.image - *predicted;
			if (projected)
				(*projected)[k] = true;
		}
	}

	Eigen::VectorXd KeyPointResidual::operator()(const Eigen::VectorXd& x) const
	{
		Eigen::VectorXd r;
		evaluate(x, r, nullptr);
		return r;
	}

	Eigen::MatrixXd KeyPointJacobian::operator()(const Eigen::VectorXd& x) const
	{
		const int m = m_residual.numResiduals();
		Eigen::MatrixXd J = Eigen::MatrixXd::Zero(m, x.size());
		Eigen::VectorXd rp, rm;
		std::vector<bool> okp, okm;
		for (Eigen::Index k = 0; k < x.size(); ++k)
		{
			Eigen::VectorXd xp = x, xm = x;
			xp[k] += kStep;
			xm[k] -= kStep;
			m_residual.evaluate(xp, rp, &okp);
			m_residual.evaluate(xm, rm, &okm);
			// Both sides must have projected. If just one did, the other would hold a placeholder
			// zero and the quotient a false slope: a residual of 5 over 2e-4 would give 25000.
			for (int c = 0; c < m_residual.numCorrespondences(); ++c)
				if (okp[size_t(c)] && okm[size_t(c)])
					J.block<2, 1>(2 * c, k) = (rp.segment<2>(2 * c) - rm.segment<2>(2 * c)) / (2.0 * kStep);
		}
		return J;
	}

	std::optional<XRay2D3DRegistrationInitialization::InitializationResult> XRay2D3DRegistrationInitializationKeyPoints::initialize(
		ConeBeamGeometry&, SharedImageSet& shots, const SharedImageSet&, MaskEditor* maskEditor)
	{
		// Takes the smaller count, so that neither a shot without a key-point map nor a map
		// without a shot is indexed.
		const int n = std::min(shots.size(), int(m_shotKeyPoints.size()));
		const KeyPointResidual residual(*this, n, shots);
		// Without a correspondence there is nothing to fit, and without a volume key point no rotation centre.
		if (residual.numCorrespondences() == 0 || m_volumeKeyPoints.empty())
		{
			LOG_ERROR(kKeyPointPoseEstimationCategory, "Optimization failed");
			return std::nullopt;
		}
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		for (const auto& volume : m_volumeKeyPoints)
			centre += volume.second->value();
		centre /= double(m_volumeKeyPoints.size());

		LevenbergMarquardt optimizer;
		optimizer.init(6, residual.numResiduals());
		Eigen::VectorXd x = Eigen::VectorXd::Zero(6);
		const int status = optimizeLevenbergMarquardt(optimizer, x, residual, KeyPointJacobian(residual), 400, 1e-6, 0.0, nullptr, 0.01);
		if (status < 0)
		{
			LOG_ERROR(kKeyPointPoseEstimationCategory, "Optimization failed");
			return std::nullopt;
		}
		// Using up the iterations counts as failure, although x then holds the last accepted
		// point. The return comes before the mask step, so no masks are set either.
		if (status == LevenbergMarquardt::MaxIterations)
		{
			LOG_INFO(kKeyPointPoseEstimationCategory, "Maximum number of iterations reached");
			return std::nullopt;
		}
		LOG_INFO(kKeyPointPoseEstimationCategory, "Successfully optimized");
		const Eigen::Matrix4d M = Pose::eulerToMat(x.data());

		if (maskEditor)
		{
			for (int i = 0; i < n; ++i)
			{
				if (maskEditor->mask(i))
					continue;
				// The editor calls below take no shot index, so the focus has to be on this shot
				// before them.
				shots.setFocus(i);
				// Both kinds of point in centred unit coordinates of the shot (−0.5 … 0.5 across the image).
				Geometry::AlignedBox box;
				const Eigen::Vector3d extent = shots.get(i)->descriptor().extent();
				for (const auto& shot : m_shotKeyPoints[size_t(i)])
					box.extend(Eigen::Vector3d(shot.second->value().x() / extent.x(), shot.second->value().y() / extent.y(),
											   shot.second->value().z() / extent.z()));
				for (const auto& volume : m_volumeKeyPoints)
				{
					const std::vector<Eigen::Vector2d> t =
						Utils::project(shots, i, {moved(M, volume.second->value())}, ImageMath::CoordinateType::Texture);
					// Texture coordinates run from 0 to 1 across the image; subtracting 0.5
					// centres them like the shot points above.
					if (!t.empty() && t[0].allFinite())
						box.extend(Eigen::Vector3d(t[0].x() - 0.5, t[0].y() - 0.5, 1.0));
				}
				if (box.isEmpty())
					continue;
				// Goes back to texture coordinates with a margin. Adding 0.5 would only undo the
				// centring; 0.4 for the minimum and 0.6 for the maximum widen the box by 0.1 on
				// each side. A range of −0.2 to 0.3 becomes 0.2 to 0.9, and a minimum of −0.5
				// gives −0.1, which is clamped to 0.
				auto corner = [](double v, double margin) { return std::clamp(std::clamp(v, -0.5, 0.5) + margin, 0.0, 1.0); };
				maskEditor->setMaskMode(0);
				maskEditor->setMaskType(3, -1);
				Properties p;
				maskEditor->configuration(&p);
				p.setParam("min", Eigen::Vector3f(float(corner(box.min().x(), 0.4)), float(corner(box.min().y(), 0.4)), -1.0f));
				p.setParam("max", Eigen::Vector3f(float(corner(box.max().x(), 0.6)), float(corner(box.max().y(), 0.6)), 1.0f));
				maskEditor->configure(&p);
			}
		}

		InitializationResult result;
		result.rotationCenter = centre;
		result.transformation = M.inverse();
		return result;
	}
}
