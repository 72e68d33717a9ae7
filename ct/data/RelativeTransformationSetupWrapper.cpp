/*
 * Describes one relative transformation and applies it to a frame's geometry. The base class
 * stores, reads and writes the settings and computes the new world-to-detector matrix, while the
 * derived class keeps two descriptions of the transformation in step through change signals.
 * p_useIsoCenterParameters says which side leads: when set, the parameters produce the matrix,
 * otherwise the matrix produces the parameters. apply reads only the matrix, so the parameters
 * take effect through the signal handlers alone.
 */
#include "ct/data/RelativeTransformationSetupWrapper.h"

#include "host/core/ParamType.h"
#include "host/core/Signal.h"
#include "host/lib/Pose.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

namespace Ostrelan::CT
{
	namespace
	{
		bool isZero(const Eigen::Vector3d& c) { return c.cwiseAbs().maxCoeff() <= 1e-12; }

		Eigen::Matrix3d rotationFactor(const Eigen::Matrix3d& M)
		{
			Eigen::JacobiSVD<Eigen::Matrix3d> svd(M, Eigen::ComputeFullU | Eigen::ComputeFullV);
			const Eigen::Matrix3d U = svd.matrixU(), V = svd.matrixV();
			const Eigen::Vector3d d(1.0, 1.0, (U * V.transpose()).determinant() < 0.0 ? -1.0 : 1.0);
			return U * d.asDiagonal() * V.transpose();
		}
	}

	void applyWorldToDetectorChange(GeometryUtils::FullGeometryRepresentation& g, const Eigen::Matrix4d& W,
									bool keepSourceFixedRelativeToDetector)
	{
		// Kept before the matrix is overwritten, because the source's world position is recovered
		// with the inverse of the old one.
		const Eigen::Matrix4d W0 = g.matrixWorldToDetector;
		g.matrixWorldToDetector = W;
		if (!keepSourceFixedRelativeToDetector)
		{
			const Eigen::Vector4d h = W * W0.inverse() * g.locationSourceInDetectorSpace.homogeneous();
			g.locationSourceInDetectorSpace = h.head<3>() / h.w();
		}
	}

	namespace detail
	{
		RelativeTransformationSetupWrapperBase::RelativeTransformationSetupWrapperBase()
		{
			p_useIsoCenterParameters.setParamType(PropertiesDetail::TypeBool);
			// Matches the default mode, in which the matrix leads and the iso-centre parameters
			// are not shown.
			p_isoCenterOffset.setAttribute("hidden", "true");
			p_isoRotation.setAttribute("hidden", "true");
			p_isoRotationCenter.setAttribute("hidden", "true");
		}

		RelativeTransformationSetupWrapperBase::RelativeTransformationSetupWrapperBase(
			const RelativeTransformationSetupWrapperBase& other)
			: RelativeTransformationConfig(other)
			, p_useIsoCenterParameters(other.p_useIsoCenterParameters)
			, p_isoCenterOffset(other.p_isoCenterOffset)
			, p_isoRotation(other.p_isoRotation)
			, p_isoRotationCenter(other.p_isoRotationCenter)
			, p_transformation(other.p_transformation)
		{
		}

		RelativeTransformationSetupWrapperBase& RelativeTransformationSetupWrapperBase::operator=(
			const RelativeTransformationSetupWrapperBase& other)
		{
			if (this != &other)
			{
				RelativeTransformationConfig::operator=(other);
				// The mode goes first and the matrix last. Handlers run by these assignments then
				// already follow the new mode, and the final matrix is the one from other, not one
				// rebuilt from half-copied parameters.
				p_useIsoCenterParameters = other.p_useIsoCenterParameters;
				p_isoCenterOffset = other.p_isoCenterOffset;
				p_isoRotation = other.p_isoRotation;
				p_isoRotationCenter = other.p_isoRotationCenter;
				p_transformation = other.p_transformation;
			}
			return *this;
		}

		RelativeTransformationSetupWrapperBase::~RelativeTransformationSetupWrapperBase() = default;

		void RelativeTransformationSetupWrapperBase::configure(const Properties* p)
		{
			if (!p)
				return;
			// The reference must be read first, as it decides what follows: for Detector only the
			// matrix is read, and the iso-centre settings are not looked at.
			RelativeTransformationConfig::configure(p);
			if (p_reference.value() == Detector)
			{
				p_transformation.configure(p);
				return;
			}
			p_useIsoCenterParameters.configure(p);
			if (p_useIsoCenterParameters.value())
			{
				p_isoCenterOffset.configure(p);
				p_isoRotation.configure(p);
				p_isoRotationCenter.configure(p);
			}
			else
				p_transformation.configure(p);
		}

		void RelativeTransformationSetupWrapperBase::configuration(Properties* p) const
		{
			if (!p)
				return;
			// Takes the same branches as configure, so the settings written here are the ones
			// configure reads back.
			RelativeTransformationConfig::configuration(p);
			if (p_reference.value() == Detector)
			{
				p_transformation.configuration(p);
				return;
			}
			p_useIsoCenterParameters.configuration(p);
			if (p_useIsoCenterParameters.value())
			{
				p_isoCenterOffset.configuration(p);
				p_isoRotation.configuration(p);
				p_isoRotationCenter.configuration(p);
			}
			else
				p_transformation.configuration(p);
		}

		void RelativeTransformationSetupWrapperBase::apply(GeometryUtils::FullGeometryRepresentation& g) const
		{
			const Eigen::Matrix4d& T = p_transformation.value();
			// World multiplies on the right, so T moves world points before they are mapped to
			// detector space; Detector multiplies on the left and acts on the mapped points. If
			// the world-to-detector matrix is a 90° turn about z and T a shift by (1, 0, 0), the
			// world origin lands at (0, 1, 0) with World and at (1, 0, 0) with Detector.
			const Eigen::Matrix4d W = p_reference.value() == World ? Eigen::Matrix4d(g.matrixWorldToDetector * T)
																   : Eigen::Matrix4d(T * g.matrixWorldToDetector);
			applyWorldToDetectorChange(g, W, p_keepSourceFixedRelativeToDetector.value());
		}
	}

	RelativeTransformationSetupWrapper::RelativeTransformationSetupWrapper() { connectSignals(); }

	RelativeTransformationSetupWrapper::RelativeTransformationSetupWrapper(const RelativeTransformationSetupWrapper& other)
		: detail::RelativeTransformationSetupWrapperBase(other)
	{
		connectSignals();
	}

	RelativeTransformationSetupWrapper& RelativeTransformationSetupWrapper::operator=(const RelativeTransformationSetupWrapper& other)
	{
		detail::RelativeTransformationSetupWrapperBase::operator=(other);
		return *this;
	}

	RelativeTransformationSetupWrapper::~RelativeTransformationSetupWrapper()
	{
		// The handlers capture this and must not run once the derived part is gone, while the
		// parameters in the base class still exist.
		for (auto& c : m_connections)
			c->disconnect();
	}

	void RelativeTransformationSetupWrapper::connectSignals()
	{
		// Each object couples its own settings; connections never cross objects.
		m_connections.push_back(p_useIsoCenterParameters.signalValueChanged.connect(nullptr, [this] { updateVisibility(); }));
		m_connections.push_back(p_isoCenterOffset.signalValueChanged.connect(nullptr, [this] { parametersToMatrix(); }));
		m_connections.push_back(p_isoRotation.signalValueChanged.connect(nullptr, [this] { parametersToMatrix(); }));
		// The two functions return early in opposite modes, so just one of them acts: a new centre
		// changes the matrix in iso-centre mode and the parameters otherwise.
		m_connections.push_back(p_isoRotationCenter.signalValueChanged.connect(nullptr, [this] {
			parametersToMatrix();
			matrixToParameters();
		}));
		m_connections.push_back(p_transformation.signalValueChanged.connect(nullptr, [this] { matrixToParameters(); }));
	}

	void RelativeTransformationSetupWrapper::updateVisibility()
	{
		const bool iso = p_useIsoCenterParameters.value();
		p_isoCenterOffset.setAttribute("hidden", iso ? "false" : "true");
		p_isoRotation.setAttribute("hidden", iso ? "false" : "true");
		p_isoRotationCenter.setAttribute("hidden", iso ? "false" : "true");
		p_transformation.setAttribute("hidden", iso ? "true" : "false");
	}

	void RelativeTransformationSetupWrapper::parametersToMatrix()
	{
		// Together with the opposite test in matrixToParameters, this stops the two functions from
		// triggering each other when they assign parameters.
		if (!p_useIsoCenterParameters.value())
			return;
		const Eigen::Matrix4d E = Pose::eulerToMat(p_isoCenterOffset.value(), p_isoRotation.value());
		const Eigen::Matrix3d R = E.block<3, 3>(0, 0);
		const Eigen::Vector3d u = E.block<3, 1>(0, 3);
		Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
		T.block<3, 3>(0, 0) = R;
		T.block<3, 1>(0, 3) = R * u;
		// The full mapping is x to R(x - c + u) + c, a shift and then a rotation about c. For u =
		// 0, c = (10, 0, 0) and a half turn about z, c - R c is (20, 0, 0), which leaves the point
		// c in place.
		const Eigen::Vector3d c = p_isoRotationCenter.value();
		if (!isZero(c))
			T.block<3, 1>(0, 3) += c - R * c;
		p_transformation = T;
	}

	void RelativeTransformationSetupWrapper::matrixToParameters()
	{
		if (p_useIsoCenterParameters.value())
			return;
		const Eigen::Matrix4d& T = p_transformation.value();
		const Eigen::Matrix3d M = T.block<3, 3>(0, 0);
		Eigen::Vector3d t = T.block<3, 1>(0, 3);
		const Eigen::Vector3d c = p_isoRotationCenter.value();
		// Takes the centre term out again. Using M instead of R means that a matrix rebuilt from
		// the parameters still sends c to the same point, even if M is not a pure rotation.
		if (!isZero(c))
			t = t + M * c - c;
		const Eigen::Matrix3d R = rotationFactor(M);
		// parametersToMatrix stores R u as the translation, so the inverse of R gives u back.
		// Scale or shear in M does not reach the parameters; the matrix keeps it until it is
		// rebuilt from them in iso-centre mode.
		p_isoCenterOffset = Eigen::Vector3d(R.inverse() * t);
		p_isoRotation = Pose::matToEuler(R);
	}
}
