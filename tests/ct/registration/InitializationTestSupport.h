#pragma once
// Shared pieces of the registration initialisation tests: a GPU suite with a small volume, and the
// analytic placement of known world points in the shots of the registration fixture.
#include "ct/data/ProjectionUtils.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/registration/RegistrationFixture.h"

#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace Ostrelan::CT::InitializationTest
{
	/// A GPU suite: the plug-in and a 16³ volume that the registration is built on (the strategies never
	/// read its voxels).
	class Suite : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			PluginTest::ensurePlugin();
			ImageDescriptor d(PixelType::Float, 16, 16, 16);
			d.setSpacing(4.0, 4.0, 4.0, true);
			auto image = TypedImage<float>::create(d);
			std::fill(image->pointer(), image->pointer() + image->size(), 0.0f);
			s_volume = new SharedImageSet(std::unique_ptr<MemImage>(std::move(image)));
			s_volume->setModality(Data::CT);
		}
		static void TearDownTestSuite()
		{
			delete s_volume;
			s_volume = nullptr;
		}
		void SetUp() override { ASSERT_NE(s_volume->gl(-1), nullptr); }

		static inline SharedImageSet* s_volume = nullptr;
	};

	/// Texture position of the world point's projection into shot j (through the shots' geometry).
	inline Eigen::Vector2d textureOf(SharedImageSet& shots, int j, const Eigen::Vector3d& X)
	{
		const auto t = Utils::project(shots, j, {X}, ImageMath::CoordinateType::Texture);
		EXPECT_EQ(t.size(), 1u);
		return t.empty() ? Eigen::Vector2d::Constant(NAN) : t[0];
	}

	/// The projection of the world point into shot j in the shot's image coordinates (third component 0).
	inline Eigen::Vector3d imagePoint(SharedImageSet& shots, int j, const Eigen::Vector3d& X)
	{
		const Eigen::Vector2d t = textureOf(shots, j, X);
		const Eigen::Vector4d h = shots.get(j)->textureToImageMatrix() * Eigen::Vector4d(t.x(), t.y(), 0.0, 1.0);
		return Eigen::Vector3d(h.x() / h.w(), h.y() / h.w(), 0.0);
	}

	/// The projection of the world point into shot j as a world point of the shot image's plane.
	inline Eigen::Vector3d detectorPoint(SharedImageSet& shots, int j, const Eigen::Vector3d& X)
	{
		const Eigen::Vector2d t = textureOf(shots, j, X);
		return (shots.get(j)->textureToWorldMatrix() * Eigen::Vector4d(t.x(), t.y(), 0.0, 1.0)).head<3>();
	}

	/// World point to texture position of shot j's image (no projection: the image's own placement).
	inline Eigen::Vector2d worldToTexture(const SharedImageSet& shots, int j, const Eigen::Vector3d& p)
	{
		const Eigen::Vector4d h = shots.get(j)->worldToTextureMatrix() * p.homogeneous();
		return h.head<2>() / h.w();
	}
}
