#pragma once

#include <cstdint>
#include <memory>

namespace Ostrelan
{
	class GlImage;
}

namespace Ostrelan::GL
{
	class ImageProgram;
}

namespace Ostrelan
{
	/// Image-quality measures of a GPU image, computed on the GPU.
	///
	/// Mode 2, sharpness (higher is sharper). With I the first channel as the texture holds it (float
	/// images: their values), voxel indices (x, y, z) and sizes (w, h, d):
	///
	///     g(v) = ((I(x+1) − I(x−1)) / 2, (I(y+1) − I(y−1)) / 2, (I(z+1) − I(z−1)) / 2)
	///            with neighbour indices clamped to the image (a one-sided half difference at a face),
	///     V    = the voxels taking part: all of them; with thresholds on, those with
	///            minIntensity ≤ I(v) ≤ maxIntensity and x, y, z ≥ border and w−1−x, h−1−y, d−1−z ≥ border
	///            (a 2-D image has no z border),
	///     S    = ((1/|V|) Σ_V |g(v)|²) / ((1/|V|) Σ_V I(v))²,
	///
	/// and S = 0 when V is empty or its mean intensity is 0. Dividing by the squared mean makes the
	/// measure independent of the intensity scale.
	class GlImageMetric
	{
	public:
		enum Mode
		{
			Sharpness = 2
		};

		explicit GlImageMetric(int mode);
		~GlImageMetric();
		GlImageMetric(const GlImageMetric&) = delete;
		GlImageMetric& operator=(const GlImageMetric&) = delete;

		int mode() const { return m_mode; }

		void setSharpnessMinIntensity(double value) { m_minIntensity = value; }
		void setSharpnessMaxIntensity(double value) { m_maxIntensity = value; }
		void setSharpnessBorder(double value) { m_border = value; }
		/// Turns the intensity window and the border on (they are ignored while off).
		void setThresholdsEnabled(bool enabled) { m_thresholds = enabled; }
		double sharpnessMinIntensity() const { return m_minIntensity; }
		double sharpnessMaxIntensity() const { return m_maxIntensity; }
		double sharpnessBorder() const { return m_border; }
		bool thresholdsEnabled() const { return m_thresholds; }

		/// The measure of the image; NaN (with an error under "GL.GlImageMetric") without a current
		/// context, for an invalid or empty image or for an unknown mode.
		double compute(const GlImage& image);

		/// How many measures were computed on the GPU in this process (tests compare differences).
		static uint64_t computeCount();

	private:
		int m_mode;
		double m_minIntensity = 0.0;
		double m_maxIntensity = 1.0;
		double m_border = 0.0;
		bool m_thresholds = false;
		std::unique_ptr<GL::ImageProgram> m_programs[2];
	};
}
