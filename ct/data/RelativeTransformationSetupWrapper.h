#pragma once

#include "ct/data/FullGeometryRepresentation.h"
#include "ct/data/RelativeTransformationConfig.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Ostrelan
{
	class SignalConnection;
}

namespace Ostrelan::CT
{
	namespace detail
	{
		/// A relative transformation: its configuration plus the 4 x 4 matrix, editable directly or
		/// through iso-centre parameters (offset, Euler angles, rotation centre).
		class RelativeTransformationSetupWrapperBase : public RelativeTransformationConfig
		{
		public:
			RelativeTransformationSetupWrapperBase();
			RelativeTransformationSetupWrapperBase(const RelativeTransformationSetupWrapperBase& other);
			RelativeTransformationSetupWrapperBase& operator=(const RelativeTransformationSetupWrapperBase& other);
			~RelativeTransformationSetupWrapperBase() override = 0;

			/// Reads or writes the settings that describe the transformation for the reference in use.
			void configure(const Properties* properties) override;
			void configuration(Properties* properties) const override;

			/// Applies the transformation to one frame's geometry (world or detector reference; the source
			/// keeps its world position unless it is fixed to the detector).
			void apply(GeometryUtils::FullGeometryRepresentation& geometry) const;

			Parameter<bool> p_useIsoCenterParameters{"useIsoCenterParameters", false, this};
			Parameter<Eigen::Vector3d> p_isoCenterOffset{"isoCenterOffset", Eigen::Vector3d::Zero(), this};
			Parameter<Eigen::Vector3d> p_isoRotation{"isoRotation", Eigen::Vector3d::Zero(), this};
			Parameter<Eigen::Vector3d> p_isoRotationCenter{"isoRotationCenter", Eigen::Vector3d::Zero(), this};
			Parameter<Eigen::Matrix4d> p_transformation{"transformation", Eigen::Matrix4d::Identity(), this};
		};
	}

	/// The concrete setup: keeps the matrix and the iso-centre parameters in step with each other.
	class RelativeTransformationSetupWrapper : public detail::RelativeTransformationSetupWrapperBase
	{
	public:
		RelativeTransformationSetupWrapper();
		RelativeTransformationSetupWrapper(const RelativeTransformationSetupWrapper& other);
		RelativeTransformationSetupWrapper& operator=(const RelativeTransformationSetupWrapper& other);
		~RelativeTransformationSetupWrapper() override;

	private:
		void connectSignals();
		void updateVisibility();
		void parametersToMatrix();
		void matrixToParameters();

		std::vector<std::shared_ptr<SignalConnection>> m_connections;
	};

	/// Replaces the world-to-detector matrix of a frame's geometry by the given one; when the source is not
	/// fixed to the detector, it keeps its world position.
	void applyWorldToDetectorChange(GeometryUtils::FullGeometryRepresentation& geometry, const Eigen::Matrix4d& newMatrix,
									bool keepSourceFixedRelativeToDetector);
}
