// The metal variant of the legacy forward projection shader, which no program of the plug-in loads but
// which the shader repository serves for clients: it must build from the repository and integrate only
// the metal of a volume.

#include "ct/Legacy/ConeBeamGeometry.h"
#include "tests/ct/PluginTestUtils.h"

#include "host/gl/Framebuffer.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/Program.h"
#include "host/gl/Sampler.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/lib/GlImage.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	constexpr int kConeBeamForwardMetalShaderTestVolume = 16;	  // voxels of 1 mm, centred on the iso-centre
	constexpr int kConeBeamForwardMetalShaderTestDetector = 32; // pixels
	constexpr float kMetal = 3.0f, kTissue = 1.0f, kThreshold = 2.0f;
	// The metal block in voxels [lo, hi) per axis, that is in mm [lo − 8, hi − 8).
	const Eigen::Vector3i kMetalLo(4, 6, 5), kMetalHi(8, 10, 11);

	/// Length of the segment a–b inside the box [lo, hi] (slab method).
	double lengthInBox(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
	{
		const Eigen::Vector3d d = b - a;
		double t0 = 0.0, t1 = 1.0;
		for (int k = 0; k < 3; ++k)
		{
			if (std::abs(d[k]) < 1e-15)
			{
				if (a[k] < lo[k] || a[k] > hi[k])
					return 0.0;
				continue;
			}
			const double ta = (lo[k] - a[k]) / d[k], tb = (hi[k] - a[k]) / d[k];
			t0 = std::max(t0, std::min(ta, tb));
			t1 = std::min(t1, std::max(ta, tb));
		}
		return t1 > t0 ? (t1 - t0) * d.norm() : 0.0;
	}

	Eigen::Vector3d unproject(const Eigen::Matrix4d& matInv, double x, double y, double depth)
	{
		const Eigen::Vector4d p = matInv * Eigen::Vector4d(x, y, depth, 1.0);
		return p.head<3>() / p.w();
	}

	/// Renders the volume with the metal shader and the given defines into a float detector image.
	std::vector<float> render(const GlImage& volume, const Eigen::Matrix4d& matInv, const std::string& defines)
	{
		auto program = GL::Program::createVertexFragment("OstrelanCT/Legacy/ConeBeamForward.vert",
														 "OstrelanCT/Legacy/ConeBeamForwardMetal.frag", defines);
		std::vector<float> clear(size_t(kConeBeamForwardMetalShaderTestDetector) * kConeBeamForwardMetalShaderTestDetector, -1.0f);
		GlImage target(ImageDescriptor(PixelType::Float, kConeBeamForwardMetalShaderTestDetector, kConeBeamForwardMetalShaderTestDetector), 0, clear.data());
		// Nearest samples, so that the metal is exactly the block of voxels.
		GL::Sampler nearest(GL_CLAMP_TO_EDGE, GL_NEAREST, GL_NEAREST);
		GL::Framebuffer framebuffer;
		{
			auto bound = framebuffer.guardedBind();
			GL::StateGuard state(GL::StateGuard::Output);
			glDisable(GL_BLEND);
			program->enable();
			program->setArgument("vol", GL::Texture(volume), nearest);
			program->setArgument("matInv", matInv);
			program->setArgument("minVal", 0.0f);
			program->setArgument("vbox", volume.descriptor().extent());
			program->setArgument("vofs", Eigen::Vector3d(0.0, 0.0, 0.0));
			// Steps of at most 1/16 mm, so that the midpoint rule misses at most 1/16 mm at each face.
			program->setArgument("step", 1.0f / float(8 * kConeBeamForwardMetalShaderTestVolume));
			program->setArgument("scale", 1.0f);
			program->setArgument("metalThreshold", kThreshold);
			glViewport(0, 0, kConeBeamForwardMetalShaderTestDetector, kConeBeamForwardMetalShaderTestDetector);
			framebuffer.attach(GL::Texture(target), GL_COLOR_ATTACHMENT0);
			GL::FullscreenSquare square;
			square.drawFilled();
			program->unbindImages(true);
			program->disable();
		}
		TypedImage<float> mem(target.descriptor());
		EXPECT_TRUE(target.download(mem));
		return std::vector<float>(mem.pointer(), mem.pointer() + mem.size());
	}
}

// A tissue cube of value 1 holding a metal block of value 3: the shader integrates the metal alone, so
// every pixel holds 3 × the length of its ray inside the block, computed here from the same rays.
TEST(ConeBeamForwardMetalShader, IntegratesOnlyTheMetalOfAVolume)
{
	PluginTest::ensurePlugin();
	ImageDescriptor d(PixelType::Float, kConeBeamForwardMetalShaderTestVolume, kConeBeamForwardMetalShaderTestVolume, kConeBeamForwardMetalShaderTestVolume);
	std::vector<float> values(d.size(), kTissue);
	for (int z = kMetalLo.z(); z < kMetalHi.z(); ++z)
		for (int y = kMetalLo.y(); y < kMetalHi.y(); ++y)
			for (int x = kMetalLo.x(); x < kMetalHi.x(); ++x)
				values[(size_t(z) * kConeBeamForwardMetalShaderTestVolume + y) * kConeBeamForwardMetalShaderTestVolume + x] = kMetal;
	const GlImage volume(d, 0, values.data());

	ConeBeamGeometry g;
	g.m_pars[0] = 1000.0; // source to detector
	g.m_pars[1] = 750.0;  // source to iso-centre
	g.m_pars[2] = 32.0;	  // detector width and height (mm)
	g.m_pars[3] = 32.0;
	g.m_pars[14] = 20.0; // start angle: the rays cross the block obliquely
	g.m_useMatrices = false;
	const Eigen::Vector4d flipY(1.0, -1.0, 1.0, 1.0);
	const Eigen::Matrix4d matInv = g.matrix(0, 1).inverse() * flipY.asDiagonal();

	std::vector<float> integrals, mask;
	ASSERT_NO_THROW(integrals = render(volume, matInv, ""));
	ASSERT_NO_THROW(mask = render(volume, matInv, "#define METAL_MASK_ONLY\n"));

	const Eigen::Vector3d lo = kMetalLo.cast<double>() - Eigen::Vector3d::Constant(kConeBeamForwardMetalShaderTestVolume / 2.0);
	const Eigen::Vector3d hi = kMetalHi.cast<double>() - Eigen::Vector3d::Constant(kConeBeamForwardMetalShaderTestVolume / 2.0);
	int hits = 0, misses = 0;
	for (int r = 0; r < kConeBeamForwardMetalShaderTestDetector; ++r)
		for (int c = 0; c < kConeBeamForwardMetalShaderTestDetector; ++c)
		{
			// The pixel's centre in normalised device coordinates (texture row 0 is the bottom of the target).
			const double x = (2.0 * c + 1.0) / kConeBeamForwardMetalShaderTestDetector - 1.0, y = (2.0 * r + 1.0) / kConeBeamForwardMetalShaderTestDetector - 1.0;
			const double length = lengthInBox(unproject(matInv, x, y, -1.0), unproject(matInv, x, y, 1.0), lo, hi);
			const size_t i = size_t(r) * kConeBeamForwardMetalShaderTestDetector + c;
			SCOPED_TRACE(testing::Message() << "pixel (" << c << ", " << r << "), metal length " << length);
			// Two faces crossed, each missed by at most one step of 1/16 mm.
			EXPECT_NEAR(integrals[i], kMetal * length, kMetal * 2.0 / 16.0 + 1e-3);
			if (length > 0.25)
			{
				EXPECT_EQ(mask[i], 1.0f);
				++hits;
			}
			else if (length == 0.0)
			{
				EXPECT_EQ(mask[i], 0.0f);
				++misses;
			}
		}
	// The block casts a shadow on the detector, and most of the detector lies outside it.
	EXPECT_GT(hits, 20);
	EXPECT_GT(misses, kConeBeamForwardMetalShaderTestDetector * kConeBeamForwardMetalShaderTestDetector / 2);
}
