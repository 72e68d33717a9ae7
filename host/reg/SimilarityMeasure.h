#pragma once

#include "host/core/Configurable.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

namespace Ostrelan
{
	class GlImage;
	class SharedImage;

	namespace GL
	{
		class ProgramCache;
		class GlReduction;
	}

	/// A similarity measure of two images, computed on the GPU (larger is better).
	///
	/// Grid and sampling: values are taken on image 1's grid. At the centre t of each pixel of image 1
	/// (texture coordinates, see GlMask), image 2 and the weight image are read at the same texture
	/// coordinates with linear interpolation, so a half-size DRR compares with a full-size shot (a position
	/// within 1e-4 texel of a texel centre reads that texel alone, so grids of the same size compare pixel
	/// with pixel). Values are original values (the images' value mappings applied).
	///
	/// Counted pixels: with a = image 1 at t, b = image 2 at t, w = the weight at t (1 without weights),
	/// a pixel counts with the weight c = w when
	///   - image 1's mask (when enabled and present) keeps it: its maskValue at t for the value a is not 0,
	///   - image 2's mask (when enabled and present) keeps it: its maskValue at t for the value b is not 0,
	///   - w > 0 (a weight of 0, below 0 or NaN leaves the pixel out);
	/// otherwise c = 0, and the pixel's values take no part at all (a NaN under a mask changes nothing).
	/// Masks are evaluated through their GPU forms; a mask without one makes the measure not computable.
	///
	/// Nothing computable (an image missing, no current GL context, a mask without GPU form, no counted
	/// pixel, zero variance): compute returns 0 and logs an error under "Reg.SimilarityMeasure".
	class SimilarityMeasureGl
	{
	public:
		virtual ~SimilarityMeasureGl();
		SimilarityMeasureGl(const SimilarityMeasureGl&) = delete;
		SimilarityMeasureGl& operator=(const SimilarityMeasureGl&) = delete;

		/// The measure's mode number (2 global NCC, 3 local NCC).
		virtual int mode() const = 0;

		/// Null clears and is taken. A one-channel 2-D or 3-D image whose pixel type has a GPU form (every
		/// type but double) is taken, unless the other image is set and has another dimension (2-D against
		/// 3-D). Refused images leave the current one in place; the answer tells whether it was taken.
		bool setImage1(SharedImage* image);
		bool setImage2(SharedImage* image);
		SharedImage* image1() const { return m_image1; }
		SharedImage* image2() const { return m_image2; }
		/// The weight image w, read like image 2; a second weight image, when given, multiplies it.
		/// Null: no weights.
		void setWeights(SharedImage* weights, SharedImage* weights2 = nullptr);
		/// Whether the masks of image 1 and image 2 take part (both on by default).
		void enableMasks(bool image1, bool image2);
		bool maskEnabled1() const { return m_useMask1; }
		bool maskEnabled2() const { return m_useMask2; }

		/// The measure; 0 with an error when nothing is computable (ok, when given, says which).
		virtual double compute(bool* ok = nullptr) = 0;

		/// The reason the last compute gave no value (empty after a success).
		const std::string& lastError() const { return m_lastError; }

		/// How many GPU passes the measures of this process drew (tests compare differences).
		static uint64_t drawCount();

	protected:
		SimilarityMeasureGl();

		/// Per-pixel statistics on image 1's grid (RGBA float):
		///   stage 0: (c, c a, c b, 0)
		///   stage 1: (c (a - ā), c (b - b̄), c, 0)
		///   stage 2: (c (a - ā)², c (b - b̄)², c (a - ā)(b - b̄), 0)
		/// Needs a current context and both images; false (logged) when the draw cannot run.
		bool drawStatistics(int stage, const Eigen::Vector2d& means, GlImage& target);
		/// Means of the RGBA channels of the image over all its pixels (empty on failure).
		std::vector<double> reduceMeans(const GlImage& image);
		/// Checks images, context and masks; logs and returns false when nothing is computable.
		bool ready();
		/// The weighted means (ā, b̄) and the sum of the weights divided by the pixel count.
		bool weightedMeans(Eigen::Vector2d& means, double& weightMean);
		/// A float RGBA work image of image 1's size, kept between calls (index 0 to 5).
		GlImage& workImage(int index, int channels = 4);
		static void countDraw();
		/// Logs the reason as an error, records it, clears ok and returns 0.
		double fail(const std::string& reason, bool* ok);
		void succeed(bool* ok);

		/// Effective dimension of an image: 3 with more than one slice, 2 with more than one row, else 1.
		static int dimension(const SharedImage& image);

		SharedImage* m_image1 = nullptr;
		SharedImage* m_image2 = nullptr;
		SharedImage* m_weights = nullptr;
		SharedImage* m_weights2 = nullptr;
		bool m_useMask1 = true;
		bool m_useMask2 = true;
		std::string m_lastError;

	private:
		bool acceptable(SharedImage* image, const SharedImage* other, const char* which) const;

		std::unique_ptr<GL::ProgramCache> m_statistics[2];
		std::unique_ptr<GL::GlReduction> m_reduction;
		std::unique_ptr<GlImage> m_work[6];
	};

	/// Global normalised cross-correlation (mode 2) over the counted pixels P with weights c:
	///
	///     ā = Σ_P c a / Σ_P c,   b̄ = Σ_P c b / Σ_P c,
	///     NCC = Σ_P c (a − ā)(b − b̄) / √( Σ_P c (a − ā)² · Σ_P c (b − b̄)² ),
	///
	/// in [−1, 1]. Zero variance: a weighted variance Σ c (a − ā)² / Σ c of at most kEpsilon (either
	/// image). Two draws and two GPU reductions: the means first, then the centred sums.
	class SimilarityMeasureNCC_GL : public SimilarityMeasureGl
	{
	public:
		static constexpr double kEpsilon = 1e-12;

		SimilarityMeasureNCC_GL() = default;
		int mode() const override { return 2; }
		double compute(bool* ok = nullptr) override;
	};

	/// Local normalised cross-correlation (mode 3). For each counted pixel p the window W(p) is the box of
	/// edge e pixels centred on p (e × e in 2-D, e × e × e in 3-D), cut at the image's edges (pixels outside
	/// the image are not in the window). Over the counted pixels of the window, with their weights c:
	///
	///     n = Σ_W c,  va = Σ_W c (a − ā_W)²,  vb = Σ_W c (b − b̄_W)²,  cv = Σ_W c (a − ā_W)(b − b̄_W),
	///     ncc(p) = cv / √(va · vb),
	///
	/// with ā_W, b̄_W the weighted window means. A window is flat in an image when its variance va / n
	/// (vb / n) is at most kFlatShare times the image's variance over all counted pixels (with their
	/// weights), or at most kEpsilon. A window flat in both images is left out; flat in one only,
	/// ncc(p) = 0: structure over a flat part of the other image (the shadow of a misplaced object over
	/// background) is a mismatch, and leaving such windows out would make the measure blind to it. The
	/// share keeps faint texture (the soft rim of a rendered shadow) from counting as structure. The
	/// measure is the weighted mean over the counted pixels whose window is not left out:
	///
	///     LNCC = Σ_p c(p) ncc(p) / Σ_p c(p),
	///
	/// 0 with an error when no window remains. The window sums are separable box sums on the GPU (one pass
	/// per axis) of the statistics centred on the global means, which keeps the float sums accurate.
	class SimilarityMeasureLNCC_GL : public SimilarityMeasureGl
	{
	public:
		static constexpr double kEpsilon = 1e-8;
		/// Share of an image's variance below which a window is flat in that image.
		static constexpr double kFlatShare = 0.01;

		SimilarityMeasureLNCC_GL();
		~SimilarityMeasureLNCC_GL() override;
		int mode() const override { return 3; }

		/// The window: edge e in pixels (odd, at least 3), step between window centres (1: every pixel) and
		/// window kind (0: the box window, every pixel of the window weighs the same). Other values are
		/// refused with a warning and change nothing.
		bool setPatchSize(int edge, int step, int kind);
		int patchEdge() const { return m_edge; }

		double compute(bool* ok = nullptr) override;
		/// The map ncc(p) on image 1's grid (float, one channel, 0 where a pixel does not count or its
		/// window is left out); null with an error when nothing is computable.
		std::unique_ptr<SharedImage> computePerPixel(bool* ok = nullptr);

	private:
		/// Draws the local map into work image 5: (c ncc, c', ncc, 0), c' = c where the window counts.
		bool drawLocal();

		int m_edge = 9;
		Eigen::Vector2d m_flatLevel = Eigen::Vector2d::Zero();
		std::unique_ptr<GL::ProgramCache> m_boxSum[2];
		std::unique_ptr<GL::ProgramCache> m_local[2];
	};

	/// The registration's entry to the similarity measures: holds one measure of the chosen mode and
	/// forwards images, weights, masks and the window to it.
	///
	/// Modes: 2 global NCC (SimilarityMeasureNCC_GL), 3 local NCC (SimilarityMeasureLNCC_GL). Another mode
	/// is refused with a warning under "Reg.SimilarityMeasure" and the mode stays.
	///
	/// Settings (configure/configuration): "mode" (int) and "patchSize" (Vector3i: window edge, step, window
	/// kind, as setPatchSize).
	class SimilarityMeasureWrapper : public Configurable
	{
	public:
		SimilarityMeasureWrapper(SharedImage* image1, SharedImage* image2, int mode);
		~SimilarityMeasureWrapper() override;

		bool setMode(int mode);
		int mode() const { return m_measure->mode(); }

		virtual bool setImage1(SharedImage* image);
		virtual bool setImage2(SharedImage* image);
		SharedImage* image1() const { return m_measure->image1(); }
		SharedImage* image2() const { return m_measure->image2(); }
		void setWeights(SharedImage* weights, SharedImage* weights2 = nullptr);
		void enableMasks(bool image1, bool image2);
		/// See SimilarityMeasureLNCC_GL::setPatchSize; kept for the local measure also while the mode is 2.
		bool setPatchSize(int edge, int step, int kind);
		Eigen::Vector3i patchSize() const { return {m_edge, 1, 0}; }

		/// The measure (larger is better); 0 with an error when nothing is computable. ok, when given, says
		/// whether a value was computed; error, when given, receives the logged reason (empty on success).
		virtual double compute(bool* ok = nullptr, std::string* error = nullptr);
		/// The local NCC map on image 1's grid (see SimilarityMeasureLNCC_GL::computePerPixel), computed with
		/// the local measure whatever the mode; null with an error when nothing is computable.
		std::unique_ptr<SharedImage> computePerPixel(bool* ok = nullptr);

		/// The measure of the current mode. rebuild: replace it first by a fresh one with the same images,
		/// weights, masks and window (its GPU programs and work images are made anew).
		SimilarityMeasureGl* measure(bool rebuild = false);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

	private:
		std::unique_ptr<SimilarityMeasureGl> makeMeasure(int mode) const;

		std::unique_ptr<SimilarityMeasureGl> m_measure;
		SharedImage* m_weights = nullptr;
		SharedImage* m_weights2 = nullptr;
		int m_edge = 9;
	};
}
