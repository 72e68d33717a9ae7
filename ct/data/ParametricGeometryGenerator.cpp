#include "ct/data/ParametricGeometryGenerator.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/LegacyGeometryAccess.h"
#include "ct/data/SourceDataComponent.h"

#include "host/core/Log.h"
#include "host/lib/Geometry.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <stdexcept>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr double kPi = 3.141592653589793;
		double radians(double degrees) { return degrees * kPi / 180.0; }

		Eigen::Matrix4d translation(double x, double y, double z)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
			return m;
		}

		Eigen::Matrix4d rotation(const Eigen::Vector3d& axis, double angleRadians)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 3>(0, 0) = Eigen::AngleAxisd(angleRadians, axis.normalized()).toRotationMatrix();
			return m;
		}

		/// a − b wrapped into [−π, π], both angles first reduced into [0, 2π).
		double angleDifference(double a, double b)
		{
			auto reduce = [](double x) {
				double r = std::fmod(x, 2.0 * kPi);
				return r < 0.0 ? r + 2.0 * kPi : r;
			};
			const double delta = reduce(a) - reduce(b);
			if (delta > kPi)
				return delta - 2.0 * kPi;
			if (delta < -kPi)
				return delta + 2.0 * kPi;
			return delta;
		}

		bool fiveApproxEqual(const Eigen::VectorXd& a, const Eigen::VectorXd& b)
		{
			return (a - b).squaredNorm() <= 1e-24 * std::min(a.squaredNorm(), b.squaredNorm());
		}
	}

	ParametricGeometryGenerator::ParametricGeometryGenerator(const ConeBeamGeometry& g)
	{
		using namespace LegacyGeometryAccess;
		const double tilt = std::tan(radians(angleTilt(g)));
		p_sourceDetDistance = sourceDetDistance(g);
		p_sourcePatDistance = sourcePatDistance(g);
		p_detSrcXShift = detOffsetX(g);
		p_angleRange = angleRange(g);
		p_detShear = Eigen::Vector2d(detShearX(g), -detShearY(g) - tilt * sourceDetDistance(g));
		RelativeTransformationSetupWrapper& setup = p_transformationSetup.value();
		setup.p_useIsoCenterParameters = true;
		setup.p_isoCenterOffset = Eigen::Vector3d(g.isoOffset() + Eigen::Vector3d(0.0, 0.0, tilt * sourcePatDistance(g)));
		setup.p_isoRotationCenter = g.m_isoMatRotCtr;
		const double a0 = g.m_angles.empty() ? 0.0 : g.m_angles.front();
		setup.p_isoRotation = Eigen::Vector3d(reconRotX(g), reconRotY(g), angleStart(g) + a0);
		const std::vector<double>& a = g.m_angles;
		if (a.size() >= 3)
			for (size_t k = 0; k < a.size(); ++k)
				if (std::abs(a[k] - a[0] - (a[1] - a[0]) * double(k)) > 0.001)
				{
					Log::log(3, "", "angles are not equidistant, switch to ParametricGeometryGenerator might lose angles information.",
							 "", -1);
					break;
				}
	}

	ParametricGeometryGenerator::ParametricGeometryGenerator(const SharedImageSet& set)
		: GlobalTransformationGeneratorBase(set)
	{
		fit(set);
	}

	ParametricGeometryGenerator& ParametricGeometryGenerator::operator=(const ParametricGeometryGenerator& other)
	{
		if (this != &other)
		{
			GlobalTransformationGeneratorBase::operator=(other);
			p_sourceDetDistance = other.p_sourceDetDistance.value();
			p_sourcePatDistance = other.p_sourcePatDistance.value();
			p_angleRange = other.p_angleRange.value();
			p_detSrcXShift = other.p_detSrcXShift.value();
			p_detRotation = other.p_detRotation.value();
			p_detShear = other.p_detShear.value();
		}
		return *this;
	}

	ParametricGeometryGenerator::~ParametricGeometryGenerator() = default;

	std::unique_ptr<GeometryGenerator> ParametricGeometryGenerator::clone() const
	{
		return std::make_unique<ParametricGeometryGenerator>(*this);
	}

	void ParametricGeometryGenerator::fit(const SharedImageSet& set)
	{
		// The frames that take part: the selected ones, every frame for an empty selection. Every step
		// below uses the same frames and divides by their number.
		std::vector<int> frames;
		const Selection selection = set.selection();
		for (int j = 0; j < set.size(); ++j)
			if (selection.isSelected(j, Selection::EmptyIsAll) && SourceDataComponent::get(set, j) && DetectorDataComponent::get(set, j))
				frames.push_back(j);
		const size_t N = frames.size();
		if (N < 3)
		{
			LOG_ERROR("CT.ParametricGeometryGenerator",
					  "Fitting a circular trajectory needs at least three frames with geometry; " << N << " are available.");
			return;
		}
		std::vector<Eigen::Vector3d> sources, positions;
		std::vector<Eigen::Matrix3d> rotations;
		std::vector<Eigen::Vector3d> translations;
		Eigen::Vector3d mean = Eigen::Vector3d::Zero();
		for (int j : frames)
		{
			const Eigen::Vector3d s = SourceDataComponent::get(set, j)->p_locationSourceInDetectorSpace.value();
			// Detector space to world: the inverse of the frame's world-to-detector matrix. (The frame
			// image's own placement need not be the detector's; generated geometry leaves it alone.)
			const Eigen::Matrix4d W = DetectorDataComponent::get(set, j)->p_matrixWorldToDetector.value().inverse();
			sources.push_back(s);
			mean += s;
			const Eigen::Vector4d p = W * s.homogeneous();
			positions.push_back(p.head<3>() / p.w());
			const Eigen::Matrix4d& toDetector = DetectorDataComponent::get(set, j)->p_matrixWorldToDetector.value();
			rotations.push_back(toDetector.block<3, 3>(0, 0));
			translations.push_back(toDetector.block<3, 1>(0, 3));
		}
		mean /= double(N);
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		double radius = 0.0;
		Eigen::Matrix3d C = Eigen::Matrix3d::Identity();
		if (Geometry::fitCircle3D(positions, centre, radius, C) != 0)
		{
			LOG_ERROR("CT.ParametricGeometryGenerator", "The source positions of the frames do not describe a circle.");
			return;
		}
		p_detShear = Eigen::Vector2d(-mean.x(), -mean.y());
		p_sourceDetDistance = -mean.z();
		p_sourcePatDistance = radius;
		const Eigen::Vector3d normal = C.row(2).transpose();
		size_t K = 0;
		for (const Eigen::Matrix3d& R : rotations)
		{
			Eigen::Vector3d d = R.row(1).transpose();
			if (d.norm() != 0.0)
				d.normalize();
			if (d.dot(normal) > 0.0)
				++K;
		}
		if (K > N / 2)
			C = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal() * C;
		std::vector<double> phi(N);
		std::vector<Eigen::Vector3d> q(N);
		for (size_t j = 0; j < N; ++j)
		{
			q[j] = C * (positions[j] - centre);
			phi[j] = std::atan2(q[j].y(), q[j].x());
		}
		double sweep = 0.0;
		for (size_t j = 1; j < N; ++j)
			sweep += angleDifference(phi[j], phi[j - 1]);
		p_angleRange = -(180.0 / kPi) * sweep;
		// Model space of the trajectory: centre at the origin, first source on +y, normal +z. The matrix
		// with rows w, u, e_z turns circle coordinates into it, so the placement maps world points by
		// x -> Q (x - c).
		Eigen::Vector3d u(q[0].x(), q[0].y(), 0.0);
		if (u.norm() != 0.0)
			u.normalize();
		const Eigen::Vector3d w(u.y(), -u.x(), 0.0);
		Eigen::Matrix3d rowsWUZ;
		rowsWUZ.row(0) = w.transpose();
		rowsWUZ.row(1) = u.transpose();
		rowsWUZ.row(2) = Eigen::Vector3d::UnitZ().transpose();
		const Eigen::Matrix3d Q = rowsWUZ * C;
		Eigen::Matrix4d G = Eigen::Matrix4d::Identity();
		G.block<3, 3>(0, 0) = Q;
		G.block<3, 1>(0, 3) = -Q * centre;
		p_transformationSetup.value().p_transformation = G;
		// Lateral shift: the rotation centre's x in detector space; detector rotation: the turn of the
		// trajectory's normal about the central ray (the normal appears as detector -y when unturned).
		const Eigen::Vector3d n = C.row(2).transpose();
		double shift = 0.0, rotationSum = 0.0;
		for (size_t j = 0; j < N; ++j)
		{
			shift += (rotations[j] * centre + translations[j]).x();
			const Eigen::Vector3d v = rotations[j] * n;
			rotationSum += std::atan2(-v.x(), -v.y()) * 180.0 / kPi;
		}
		p_detSrcXShift = shift / double(N);
		p_detRotation = rotationSum / double(N);
	}

	ParametricGeometryGenerator ParametricGeometryGenerator::getOrFitParametricGeometry(const SharedImageSet& set)
	{
		const ConeBeamMetadata& metadata = ConeBeamMetadata::get(set);
		if (metadata.usingLegacyGeometry())
			return ParametricGeometryGenerator(metadata.geometry());
		if (const ConeBeamMetadata::GeneratorEntry* selected = metadata.selectedGenerator())
			if (const auto* parametric = dynamic_cast<const ParametricGeometryGenerator*>(selected->get()))
				return *parametric;
		return ParametricGeometryGenerator(set);
	}

	bool ParametricGeometryGenerator::isEqual(const GeometryGenerator& other) const
	{
		const auto* o = dynamic_cast<const ParametricGeometryGenerator*>(&other);
		if (!o)
			return false;
		Eigen::VectorXd a(5), b(5);
		a << p_sourceDetDistance.value(), p_sourcePatDistance.value(), p_angleRange.value(), p_detSrcXShift.value(),
			p_detRotation.value();
		b << o->p_sourceDetDistance.value(), o->p_sourcePatDistance.value(), o->p_angleRange.value(),
			o->p_detSrcXShift.value(), o->p_detRotation.value();
		return fiveApproxEqual(a, b) && fiveApproxEqual(p_detShear.value(), o->p_detShear.value());
	}

	GeometryUtils::FullGeometryRepresentation ParametricGeometryGenerator::computeFullGeometryRepresentationImpl(
		const SharedImageSet& set, int frame) const
	{
		const SharedImage* image = set.get(frame);
		const DetectorDataComponent* detector = DetectorDataComponent::get(set, frame);
		if (frame < 0 || !image || !detector)
			throw std::runtime_error("ParametricGeometryGenerator: frame " + std::to_string(frame) +
									 " has no image or no DetectorDataComponent.");
		const Eigen::Vector3d extent = image->descriptor().extent();
		const double ex = extent.x(), ey = extent.y();
		const Eigen::Vector2i kr = detector->p_persistentIndexAndRange.value();
		const double theta = kr.y() > 1 ? double(kr.x()) / double(kr.y() - 1) * p_angleRange.value() : 0.0;
		const double sx = p_detShear.value().x(), sy = p_detShear.value().y();
		const double d = p_sourceDetDistance.value(), p = p_sourcePatDistance.value();
		const Eigen::Matrix4d M = translation(sx / 2.0, -sy / 2.0, 0.0) * rotation(Eigen::Vector3d::UnitZ(), radians(p_detRotation.value())) *
								  translation(p_detSrcXShift.value(), 0.0, 0.0) * rotation(-Eigen::Vector3d::UnitX(), kPi / 2.0) *
								  rotation(Eigen::Vector3d::UnitZ(), kPi) * rotation(Eigen::Vector3d::UnitZ(), radians(theta));
		const Eigen::Matrix4d V = translation(sx / 2.0, -sy / 2.0, -p);
		const double n = d / 4.0;
		const double L = (sx - ex / 2.0) / 4.0, R = (sx + ex / 2.0) / 4.0;
		const double B = (-sy - ey / 2.0) / 4.0, U = (ey / 2.0 - sy) / 4.0;
		Eigen::Matrix4d F = Eigen::Matrix4d::Zero();
		F(0, 0) = 2.0 * n / (R - L);
		F(0, 2) = (R + L) / (R - L);
		F(1, 1) = 2.0 * n / (U - B);
		F(1, 2) = (U + B) / (U - B);
		F(2, 2) = -(d + n) / (d - n);
		F(2, 3) = -2.0 * d * n / (d - n);
		F(3, 2) = -1.0;
		const Eigen::Matrix4d P = F * V * M * p_transformationSetup.value().p_transformation.value();
		return GeometryUtils::frameGeometryFromOpenGLMatrix(P, Eigen::Vector2d(ex, ey));
	}
}
