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
#include <Eigen/SVD>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Ostrelan::CT
{
	namespace
	{
		/// a − b wrapped into [−π, π], both angles first reduced into [0, 2π).
		double angleDifference(double a, double b)
		{
			auto reduce = [](double x) {
				double r = std::fmod(x, 2.0 * std::numbers::pi);
				return r < 0.0 ? r + 2.0 * std::numbers::pi : r;
			};
			const double delta = reduce(a) - reduce(b);
			if (delta > std::numbers::pi)
				return delta - 2.0 * std::numbers::pi;
			if (delta < -std::numbers::pi)
				return delta + 2.0 * std::numbers::pi;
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
		const double tilt = std::tan(Pose::radians(angleTilt(g)));
		p_sourceDetDistance = sourceDetDistance(g);
		p_sourcePatDistance = sourcePatDistance(g);
		p_detSrcXShift = detOffsetX(g);
		p_angleRange = angleRange(g);
		p_detShear = Eigen::Vector2d(detShearX(g), -detShearY(g) - tilt * sourceDetDistance(g));
		p_detRotation = detRotation(g);
		const double a0 = g.m_angles.empty() ? 0.0 : g.m_angles.front();
		const Eigen::Vector3d isoRotation(reconRotX(g), reconRotY(g), angleStart(g) + a0);
		// The legacy trajectory raises the volume by the tilt after placing it and turns it by the first
		// frame angle about the world axis, not about the volume's rotation centre. The offset is chosen so
		// that the placement G = [R | R·u + q − R·q] does the same: R·u = R·t + Rz(a0)·q − q + tilt offset.
		const Eigen::Matrix3d R = Pose::eulerToMat(isoRotation);
		const Eigen::Vector3d q = g.m_isoMatRotCtr;
		const Eigen::Vector3d raised(0.0, 0.0, tilt * sourcePatDistance(g));
		const Eigen::Matrix3d firstTurn = Eigen::AngleAxisd(Pose::radians(a0), Eigen::Vector3d::UnitZ()).toRotationMatrix();
		const Eigen::Vector3d offset = g.isoOffset() + R.transpose() * (firstTurn * q - q + raised);
		RelativeTransformationSetupWrapper& setup = p_transformationSetup.value();
		setup.p_useIsoCenterParameters = true;
		setup.p_isoCenterOffset = offset;
		setup.p_isoRotationCenter = q;
		setup.p_isoRotation = isoRotation;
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

	Eigen::Matrix4d ParametricGeometryGenerator::trajectory(double thetaDegrees) const
	{
		return Pose::translation(0.0, 0.0, -p_sourcePatDistance.value()) * Pose::rotation(Eigen::Vector3d::UnitZ(), Pose::radians(p_detRotation.value())) *
			   Pose::translation(p_detSrcXShift.value(), 0.0, 0.0) * Pose::rotation(-Eigen::Vector3d::UnitX(), std::numbers::pi / 2.0) *
			   Pose::rotation(Eigen::Vector3d::UnitZ(), std::numbers::pi) * Pose::rotation(Eigen::Vector3d::UnitZ(), Pose::radians(thetaDegrees));
	}

	namespace
	{
		/// What the fit reads of one frame: its world-to-eye matrix (eye at the source looking along −z, x
		/// along the detector columns, y against its rows), its source in detector space and its angle slot.
		struct FittedFrame
		{
			Eigen::Matrix4d worldToEye;
			Eigen::Vector3d source;
			Eigen::Vector2i indexAndRange;
		};

		std::vector<FittedFrame> framesToFit(const SharedImageSet& set)
		{
			std::vector<FittedFrame> frames;
			const Selection selection = set.selection();
			const Eigen::Matrix4d flip = Eigen::Vector4d(1.0, -1.0, -1.0, 1.0).asDiagonal();
			for (int j = 0; j < set.size(); ++j)
			{
				const SourceDataComponent* source = SourceDataComponent::get(set, j);
				const DetectorDataComponent* detector = DetectorDataComponent::get(set, j);
				if (!selection.isSelected(j, Selection::EmptyIsAll) || !source || !detector)
					continue;
				const Eigen::Vector3d s = source->p_locationSourceInDetectorSpace.value();
				Eigen::Matrix4d toSource = Eigen::Matrix4d::Identity();
				toSource.block<3, 1>(0, 3) = -s;
				frames.push_back({flip * toSource * detector->p_matrixWorldToDetector.value(), s,
								  detector->p_persistentIndexAndRange.value()});
			}
			return frames;
		}

		/// The rotation nearest to the mean of the given rotations.
		Eigen::Matrix3d meanRotation(const std::vector<Eigen::Matrix3d>& rotations)
		{
			Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
			for (const Eigen::Matrix3d& r : rotations)
				sum += r;
			Eigen::JacobiSVD<Eigen::Matrix3d> svd(sum, Eigen::ComputeFullU | Eigen::ComputeFullV);
			const Eigen::Matrix3d U = svd.matrixU(), V = svd.matrixV();
			const Eigen::Vector3d d(1.0, 1.0, (U * V.transpose()).determinant() < 0.0 ? -1.0 : 1.0);
			return U * d.asDiagonal() * V.transpose();
		}
	}

	void ParametricGeometryGenerator::fit(const SharedImageSet& set)
	{
		// The frames that take part: the selected ones, every frame for an empty selection. Each frame's
		// angle follows from its persistent index, so a partial selection fits the whole scan consistently.
		const std::vector<FittedFrame> frames = framesToFit(set);
		const size_t N = frames.size();
		if (N < 3)
		{
			LOG_ERROR("CT.ParametricGeometryGenerator",
					  "Fitting a circular trajectory needs at least three frames with geometry; " << N << " are available.");
			return;
		}

		// Sources in world space; they run on a circle about the rotation axis, centred on it.
		Eigen::Vector3d meanSource = Eigen::Vector3d::Zero();
		std::vector<Eigen::Vector3d> positions;
		for (const FittedFrame& f : frames)
		{
			meanSource += f.source;
			positions.push_back(f.worldToEye.inverse().block<3, 1>(0, 3));
		}
		meanSource /= double(N);
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		double radius = 0.0;
		Eigen::Matrix3d C = Eigen::Matrix3d::Identity();
		if (Geometry::fitCircle3D(positions, centre, radius, C) != 0)
		{
			LOG_ERROR("CT.ParametricGeometryGenerator", "The source positions of the frames do not describe a circle.");
			return;
		}
		// The trajectory's axis appears as (−sin ρ, cos ρ, 0) in eye space: orient the circle's normal so
		// that it points up the detector in most frames.
		size_t down = 0;
		for (const FittedFrame& f : frames)
			down += (f.worldToEye.block<3, 3>(0, 0) * C.row(2).transpose()).y() < 0.0;
		if (down > N / 2)
			C = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal() * C;
		const Eigen::Vector3d axis = C.row(2).transpose();

		// Detector rotation from the axis in eye space; lateral shift and source–centre distance from the
		// rotation centre in eye space, (x cos ρ, x sin ρ, −p), with the rotation undone.
		double rho = 0.0, shift = 0.0, distance = 0.0;
		for (const FittedFrame& f : frames)
		{
			const Eigen::Vector3d a = f.worldToEye.block<3, 3>(0, 0) * axis;
			const double r = std::atan2(-a.x(), a.y());
			const Eigen::Vector3d c = (f.worldToEye * centre.homogeneous()).head<3>();
			rho += r;
			shift += c.x() * std::cos(r) + c.y() * std::sin(r);
			distance -= c.z();
		}
		p_detShear = Eigen::Vector2d(-meanSource.x(), -meanSource.y());
		p_sourceDetDistance = -meanSource.z();
		p_detRotation = rho / double(N) * 180.0 / std::numbers::pi;
		p_detSrcXShift = shift / double(N);
		p_sourcePatDistance = distance / double(N);

		// Frame angles: the source sits at Rz(−θ)·(x, p, 0) in the trajectory's model space, so θ runs
		// against the source's angle on the circle.
		std::vector<double> theta(N, 0.0);
		double previous = 0.0;
		for (size_t j = 0; j < N; ++j)
		{
			const Eigen::Vector3d q = C * (positions[j] - centre);
			const double phi = std::atan2(q.y(), q.x());
			if (j > 0)
				theta[j] = theta[j - 1] - angleDifference(phi, previous) * 180.0 / std::numbers::pi;
			previous = phi;
		}
		const Eigen::Vector2i first = frames.front().indexAndRange, last = frames.back().indexAndRange;
		const bool indexed = first.y() > 1 && last.x() != first.x();
		const double range = indexed ? theta[N - 1] * double(first.y() - 1) / double(last.x() - first.x()) : theta[N - 1];
		const double firstAngle = indexed ? double(first.x()) / double(first.y() - 1) * range : 0.0;
		p_angleRange = range;

		// Placement: each frame gives G = Rz(−θ)·H⁻¹·E with H the fitted trajectory without the frame angle.
		const Eigen::Matrix4d inverseH = trajectory(0.0).inverse();
		std::vector<Eigen::Matrix3d> rotations;
		Eigen::Vector3d translationSum = Eigen::Vector3d::Zero();
		for (size_t j = 0; j < N; ++j)
		{
			const Eigen::Matrix4d G = Pose::rotation(Eigen::Vector3d::UnitZ(), -Pose::radians(firstAngle + theta[j])) * inverseH * frames[j].worldToEye;
			rotations.push_back(G.block<3, 3>(0, 0));
			translationSum += G.block<3, 1>(0, 3);
		}
		Eigen::Matrix4d G = Eigen::Matrix4d::Identity();
		G.block<3, 3>(0, 0) = meanRotation(rotations);
		G.block<3, 1>(0, 3) = translationSum / double(N);
		p_transformationSetup.value().p_transformation = G;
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
		return frameGeometry(detector->p_persistentIndexAndRange.value(), Eigen::Vector2d(extent.x(), extent.y()));
	}

	GeometryUtils::FullGeometryRepresentation ParametricGeometryGenerator::frameGeometry(const Eigen::Vector2i& indexAndRange,
																						 const Eigen::Vector2d& detectorSize) const
	{
		const double ex = detectorSize.x(), ey = detectorSize.y();
		const int k = indexAndRange.x(), r = indexAndRange.y();
		const double theta = r > 1 ? double(k) / double(r - 1) * p_angleRange.value() : 0.0;
		const double sx = p_detShear.value().x(), sy = p_detShear.value().y();
		const double d = p_sourceDetDistance.value(), p = p_sourcePatDistance.value();
		// The object matrix's first translation cancels the x and y part of the view matrix, as the legacy
		// frustum's does: a shear moves the detector, never the object.
		const Eigen::Matrix4d M = Pose::translation(-sx / 2.0, sy / 2.0, 0.0) * Pose::rotation(Eigen::Vector3d::UnitZ(), Pose::radians(p_detRotation.value())) *
								  Pose::translation(p_detSrcXShift.value(), 0.0, 0.0) * Pose::rotation(-Eigen::Vector3d::UnitX(), std::numbers::pi / 2.0) *
								  Pose::rotation(Eigen::Vector3d::UnitZ(), std::numbers::pi) * Pose::rotation(Eigen::Vector3d::UnitZ(), Pose::radians(theta));
		const Eigen::Matrix4d V = Pose::translation(sx / 2.0, -sy / 2.0, -p);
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
		GeometryUtils::FullGeometryRepresentation result = GeometryUtils::frameGeometryFromOpenGLMatrix(P, Eigen::Vector2d(ex, ey));
		result.persistentIndexAndRange = indexAndRange;
		return result;
	}
}
