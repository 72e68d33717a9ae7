#pragma once

#include "ct/calibration/ConeBeamCalibration.h"

namespace Ostrelan::CT
{
	/// The private state of the calibration for tests: results and sizes that only a run would write.
	/// A test that needs a private operation specialises the template with a tag of its own.
	template <>
	struct ConeBeamCalibrationTestAccess<void>
	{
		using C = ConeBeamCalibration;
		static Eigen::Matrix3d& K(C& c) { return c.m_K; }
		static std::vector<Eigen::Matrix3d>& R(C& c) { return c.m_R; }
		static std::vector<Eigen::Vector3d>& t(C& c) { return c.m_t; }
		static std::vector<Eigen::Vector3d>& X(C& c) { return c.m_X; }
		static double& meanReprojectionError(C& c) { return c.m_meanReprojectionError; }
		static std::vector<double>& intermediateReprojectionErrors(C& c) { return c.m_intermediateReprojectionErrors; }
		static Vision::DeviceParameters& deviceParameters(C& c) { return c.m_deviceParameters; }
		static int& numFrames(C& c) { return c.m_numFrames; }
		static int& imageWidth(C& c) { return c.m_imageWidth; }
		static int& imageHeight(C& c) { return c.m_imageHeight; }
		static bool initialPosesSet(const C& c) { return c.m_initialPosesSet; }
		static bool initialKSet(const C& c) { return c.m_initialKSet; }
		static bool parameterMaskSet(const C& c) { return c.m_parameterMaskSet; }
		static const std::vector<bool>& parameterMask(const C& c) { return c.m_parameterMask; }
		static bool flipX(const C& c) { return c.m_flipImagePointsX; }
		static bool flipY(const C& c) { return c.m_flipImagePointsY; }
		static const std::string& pointsFile(const C& c) { return c.m_pointsFile; }
		static const std::string& phantomFile(const C& c) { return c.m_phantomFile; }
	};
	using CalibrationAccess = ConeBeamCalibrationTestAccess<void>;
}
