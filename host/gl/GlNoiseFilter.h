#pragma once

#include "host/gl/GlFilter.h"
#include "host/core/RandomGenerator.h"

#include <cstdint>
#include <memory>

namespace Ostrelan::GL
{
	class ProgramCache;
}

namespace Ostrelan
{
	class ImageDescriptor;

	/// Photon (Poisson) noise, the host filter set's kind 8.
	///
	/// Model: a pixel whose stored value is v stands for v / s photons, s being the intensity scale (1 by
	/// default, so that stored values count photons); the noisy stored value is s · k with k drawn from the
	/// Poisson distribution of mean v / s (negative and non-finite means give 0). Channels are drawn
	/// independently.
	///
	/// On the GPU (both images with GPU copies, a current context, not double) every pixel hashes its
	/// index with the draw's seed: means below 64 are drawn exactly (product of uniforms), larger means
	/// from the normal approximation rounded to an integer. The CPU path draws every mean exactly. Each
	/// call takes a new seed from the filter's generator, so successive calls give independent noise and a
	/// seeded filter repeats its sequence.
	class GlNoiseFilter : public GlFilter
	{
	public:
		/// Noise models; only Poisson noise is offered.
		enum Mode
		{
			Poisson = 3
		};

		/// Which path ran, counted over all filters of the process (tests read them).
		struct PathCounts
		{
			int gpu = 0;
			int cpu = 0;
		};

		GlNoiseFilter();
		~GlNoiseFilter() override;

		/// Selects the noise model; a mode that is not offered logs an error (level 4, "GlNoiseFilter") and
		/// leaves the mode as it was.
		void setMode(int mode);
		int mode() const { return m_mode; }
		/// The intensity scale s; refused (error logged) unless finite and positive.
		void setIntensityScale(double scale);
		double intensityScale() const { return m_intensityScale; }
		/// Restarts the seed sequence.
		void setSeed(uint64_t seed) { m_random.reseed(seed); }

		bool filter(SharedImage& in, SharedImage& out) override;

		static PathCounts pathCounts();

	private:
		bool filterGl(SharedImage& in, SharedImage& out, uint64_t seed);
		bool filterCpu(SharedImage& in, SharedImage& out, uint64_t seed);

		int m_mode = Poisson;
		double m_intensityScale = 1.0;
		Random::Generator m_random;
		std::unique_ptr<GL::ProgramCache> m_programs2D;
		std::unique_ptr<GL::ProgramCache> m_programs3D;
	};
}
