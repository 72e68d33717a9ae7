/*
 * Checks that a camera's position and axes can be read back from an OpenGL view matrix.
 */
#include "host/lib/Camera.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <numbers>

using namespace Ostrelan;

TEST(Camera, FromGlViewMatrix)
{
	// Eye at (1, 2, 10) looking down -z of the world, turned 90 degrees about the viewing axis.
	Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
	cameraToWorld.topLeftCorner(3, 3) = Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	cameraToWorld.topRightCorner(3, 1) = Eigen::Vector3d(1, 2, 10);
	// A view matrix maps world to camera, hence the inverse. The turn takes the camera's y axis
	// (0, 1, 0) to (-1, 0, 0), the up vector expected below.
	const Camera camera = Camera::fromGlViewMatrix(cameraToWorld.inverse());
	EXPECT_TRUE(camera.position().isApprox(Eigen::Vector3d(1, 2, 10)));
	EXPECT_TRUE(camera.lookVector().isApprox(Eigen::Vector3d(0, 0, -1)));
	EXPECT_TRUE(camera.upVector().isApprox(Eigen::Vector3d(-1, 0, 0)));
	EXPECT_TRUE(Camera::fromGlViewMatrix(Eigen::Matrix4d::Zero()).position().isZero());
}
