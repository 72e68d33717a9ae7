#pragma once

#include "host/lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Ostrelan
{
	class GlImage;
	class SharedImageSet;
	namespace GL
	{
		class Framebuffer;
		class ImageProgram;
	}
}

namespace Ostrelan::CT
{
	/// The ramp filter of filtered backprojection. As a kernel builder, buildKernel computes the one-row
	/// spatial ramp kernel (Ram-Lak, Shepp-Logan, Hamming- or Parzen-windowed) for a detector sample spacing
	/// τ and keeps it as a GPU texture; the FDK solver convolves with it. As a filter of its own, compute
	/// convolves every row of every projection frame with the kernel in "OstrelanCT/FourierRampFilter.frag",
	/// optionally with the Parker short-scan and Wang offset-detector weights and the conversion of detector
	/// intensities to line integrals (when the set's "i0" is not 0), into a new projection set of half-float
	/// frames whose "i0" is 0. The input set is never changed.
	///
	/// Taps for n = −d … d with d = W − 1 for a detector W pixels wide (N = 2W − 1 taps, one for every
	/// distance between two samples of a row, so that a convolution over the row is the zero-padded linear
	/// one with the untruncated kernel; Ram-Lak: h(0) = 1/(4τ²), h(odd n) = −1/(n²π²τ²),
	/// 0 for even n ≠ 0; Shepp-Logan: −2/((4n² − 1)π²τ²); Hamming: a·R(n) + (1 − a)/2·(R(n − 1) + R(n + 1))
	/// over the Ram-Lak taps R; Parzen: the Parzen-windowed ramp). Settings: "Kernel mode", "Scaling",
	/// "Alpha" (Hamming only), "Use Parker weights", "Use Wang weights".
	class GlFourierFilter1D : public Algorithm
	{
	public:
		enum KernelMode
		{
			RamLak = 0,
			SheppLogan = 1,
			Hamming = 2,
			Parzen = 3
		};

		/// The projections are borrowed; framebuffer may be null (the program's own).
		GlFourierFilter1D(SharedImageSet& projections, GL::Framebuffer* framebuffer = nullptr);
		~GlFourierFilter1D() override;

		/// Exactly one image set and nothing else; with out given, a filter on it.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// The taps of a kernel for a detector of the given width (computed in double, stored as float); with
		/// normalize they are divided by their sum unless that is 0. An unknown mode gives zeros.
		static std::vector<float> kernelTaps(int mode, int width, double spacing, double alpha, bool normalize);
		/// Builds the kernel texture for the projections' width and keeps it (replacing the previous one);
		/// null without projections or GL context.
		GlImage* buildKernel(double spacing, bool normalize);
		/// The same for rows of the given width (frames the solver turned have rows of another length).
		GlImage* buildKernel(double spacing, bool normalize, int width);
		const GlImage* kernel() const { return m_kernel.get(); }

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		void configureDefaults() override;

		/// Filters every frame into a new set (status 0), or sets status 1 when the program or a frame's
		/// geometry is missing, or 3 when cancelled (the frames done so far stay in the output).
		void compute() override;
		/// Filters one frame of the projections (its GPU copy in) into out; false when the program cannot be
		/// built or in is not a frame of the projections.
		bool compute(const GlImage& in, GlImage& out);
		OwningDataList takeOutput() override;

		/// Sets the scaling, drops the kernel and prepares the program again.
		bool setKernelSize(int, double value);
		bool good() const;

		int kernelMode() const { return m_kernelMode; }
		double scaling() const { return m_scaling; }
		double alpha() const { return m_alpha; }
		bool useParker() const { return m_useParker; }
		bool useWang() const { return m_useWang; }

		/// Whether the scan covers at least 180° plus the fan angle without being a full circle.
		bool parkerRequired() const;

	protected:
		bool init();

	private:
		SharedImageSet* m_projections;
		GL::Framebuffer* m_framebuffer;
		std::unique_ptr<SharedImageSet> m_output;
		std::unique_ptr<GL::ImageProgram> m_program;
		std::unique_ptr<GlImage> m_kernel;
		int m_kernelMode = SheppLogan;
		double m_scaling = 1.0;
		double m_alpha = 0.54;
		bool m_useParker = false;
		bool m_useWang = false;
	};
}
