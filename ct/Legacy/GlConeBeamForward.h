#pragma once

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ostrelan
{
	class GlImage;
	class Mask;
}

namespace Ostrelan::GL
{
	class Framebuffer;
	class FullscreenSquare;
	class Program;
	class ProgramCache;
	class Sampler;
}

namespace Ostrelan::CT
{
	/// The legacy GPU forward projector: renders the projection of a GPU volume into a GPU target image,
	/// one frame per call, for a frame given by one matrix from the volume's coordinates (mm, centred) to
	/// clip space. One full-screen draw casts a ray per target pixel; the program variant is picked by
	/// `#define` lines built from the settings (see `defines`).
	///
	/// Output, per pixel: the line integral in mm of the volume values above the minimum, divided by the
	/// intensity scale; with an air value i0 ≠ 0 the detector value i0 · exp(−attScale · integral); with a
	/// measured projection the measured value minus the rendered one (the ratio measured / rendered in
	/// multiplicative mode). Fan-beam mode renders every row along the central row's ray moved vertically,
	/// so that the rows span the fan height.
	///
	/// Works on the calling thread with its current OpenGL context; reports problems through the log
	/// under "CT.GlConeBeamForward" only.
	class GlConeBeamForward
	{
	public:
		/// On the volume (borrowed). With a program, takes it over as the base of the variants; without,
		/// builds the base from "OstrelanCT/Legacy/ConeBeamForward.vert" and ".frag".
		explicit GlConeBeamForward(const GlImage& volume, GL::Program* program = nullptr);
		~GlConeBeamForward();
		GlConeBeamForward(const GlConeBeamForward&) = delete;
		GlConeBeamForward& operator=(const GlConeBeamForward&) = delete;

		void setVolume(const GlImage* volume) { m_volume = volume; }
		/// A second volume rendered with the first (null: none); rebuilds the base program when it changes.
		void setSecondVolume(const GlImage* volume);
		/// A mask compiled into the program (empty: none); a mask without GPU form is not used (warning).
		void setMask(std::shared_ptr<Mask> mask);
		/// Intensity scale (the program gets its reciprocal) and air value i0 (0: line integrals).
		void setIntensityScaling(double scale, double i0);
		double intensityScale() const { return m_scale; }
		double i0() const { return m_i0; }
		void setMetalThreshold(double threshold) { m_metalThreshold = threshold; }
		void setMultiplicative(bool multiplicative) { m_multiplicative = multiplicative; }
		void setUpdateMetalMask(bool update) { m_updateMetalMask = update; }
		void setUsePhysicalUnits(bool physical) { m_usePhysicalUnits = physical; }
		void setVolumeOffset(const Eigen::Vector3d& offset) { m_volumeOffset = offset; }
		/// The smallest volume value that counts, in normalised texture units; set for good.
		void setMinVal(double minVal) { m_minVal = minVal; }
		std::optional<double> minVal() const { return m_minVal; }
		void setUseFanBeam(bool use, double height);
		bool useFanBeam() const { return m_useFanBeam; }

		/// Renders one frame into the target (nothing for a null target). projection: the measured image of
		/// the difference mode; maskImage: pixels where it is 0 are written as 0. True when the frame was
		/// drawn; false (logged) without a usable program or context.
		bool compute(GlImage* target, const Eigen::Matrix4d& frameMatrix, const GlImage* projection = nullptr,
					 const GlImage* maskImage = nullptr);
		/// Renders min(targets, matrices) frames; the projections and mask images go by index (one mask image
		/// serves every frame). The GPU queue is drained after the first frame and then every
		/// `flushInterval` frames.
		void compute(std::vector<GlImage*> targets, const std::vector<Eigen::Matrix4d>& frameMatrices,
					 const std::vector<const GlImage*>& projections, const std::vector<const GlImage*>* maskImages);

		/// The define lines for a call with these images and the current settings.
		std::string defines(const GlImage* projection, const GlImage* maskImage) const;
		/// How many frames go between two waits for the GPU, so that about 1800 ms of work (estimated from
		/// the first frame's time) are queued at once: n while n frames take at most that long, else
		/// max(1, 1800 / t0).
		static int flushInterval(int frames, double firstFrameMs);
		/// The attenuation factor of detector-value mode for the current settings.
		double attenuationScale() const;
		/// The program variants (null when the base program could not be built).
		GL::ProgramCache* programCache() const { return m_programCache.get(); }

	private:
		void rebuildBaseProgram(const char* fragmentShader);
		/// The texture the program samples for a volume: the volume's own, or for a volume of one slice (a
		/// 2-D texture, which the program's 3-D sampler does not read) its pixels copied into `copy`, a 3-D
		/// texture of depth one. Null when the copy cannot be made.
		static const GlImage* sampledVolume(const GlImage& volume, std::unique_ptr<GlImage>& copy);
		double minimumValue() const;
		double fanBeamScale(const Eigen::Matrix4d& matInv) const;

		const GlImage* m_volume = nullptr;
		const GlImage* m_secondVolume = nullptr;
		/// The 3-D copies of volumes of one slice, refreshed for every frame (see `sampledVolume`).
		std::unique_ptr<GlImage> m_volumeCopy;
		std::unique_ptr<GlImage> m_secondVolumeCopy;
		Eigen::Vector3d m_volumeOffset = Eigen::Vector3d::Zero();
		std::unique_ptr<GL::ProgramCache> m_programCache;
		double m_scale = 1.0;
		double m_i0 = 0.0;
		std::optional<double> m_minVal;
		double m_metalThreshold = 0.0;
		bool m_multiplicative = false;
		std::shared_ptr<Mask> m_mask;
		bool m_useFanBeam = false;
		double m_fanBeamHeight = 0.0;
		bool m_updateMetalMask = false;
		std::unique_ptr<GL::Sampler> m_sampler;
		bool m_usePhysicalUnits = false;
		std::unique_ptr<GL::Framebuffer> m_framebuffer;
		std::unique_ptr<GL::FullscreenSquare> m_square;
	};
}
