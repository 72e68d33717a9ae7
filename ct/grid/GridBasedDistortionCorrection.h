#pragma once

#include "ct/grid/GridBasedDistortionCorrectionUtils.h"

#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/lib/Algorithm.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class SharedImage;
	class SharedImageSet;
	template <int Rank>
	class Tensor;
}

namespace Ostrelan::CT
{
	/// Tests reach the private steps and state of the grid correction through this struct (defined with
	/// the tests), so that no test needs a public setter the algorithm does not offer.
	struct GridBasedDistortionCorrectionTestAccess;

	/// Measures and removes the geometric distortion of X-ray detector frames from projections of a
	/// calibration phantom that carries a regular square grid of small beads.
	///
	/// Every projection frame is resampled onto a 1024 × 1024 float frame of the detector's exposed circle
	/// (the circle's diameter spans 80 % of the width), the outside of the circle filled smoothly from the
	/// inside; all bead detection works on these frames. They are made when first needed (by a step, the
	/// crop test or `resampledProjections`), from the projections as they are then, not on construction:
	/// making the algorithm, for a panel or a description, costs no resampling. `compute` then
	/// detects the beads and a lattice per frame (unless detections are already known), ties the
	/// detections to lattice nodes, optionally fills the beads in, derives a dense deformation per frame
	/// and bakes it into the input frames, which are thereby corrected in place.
	///
	/// Every step reports the host's status: 0 success, anything else a failure (1 for the steps of this
	/// class; the bake passes on its own status). Messages go to the log with the empty category.
	///
	/// With a progress set, each stage of the detection (resampling, bead image, grid estimate, bead
	/// detection, refinement) opens its own task and reports every frame (the search of frame 0 that comes
	/// first in a scan of several frames reports its stages within its one task); a cancel is seen at the next
	/// frame of whatever stage runs. The resamplings and the closing of a frame report inside the frame's
	/// step and stop at a cancel there. A cancelled detection ends with Cancelled and leaves the detections,
	/// lattice maps and pending resampling as they were before it, and the projections untouched.
	///
	/// Without a resampled set (an empty set on construction, a failed resampling) every step that needs it
	/// reports an error and a failure instead of touching it.
	///
	/// The projection set is borrowed and must outlive the algorithm. Everything runs on the calling
	/// thread and uses its current OpenGL context.
	class GridBasedDistortionCorrection : public Algorithm
	{
	public:
		static constexpr const char* kId = "GridBasedDistortionCorrection";
		static constexpr const char* kMenuPath = "CT;Grid Based Distortion Correction";

		using BeadDetection = GridBasedDistortionCorrectionUtils::BeadDetection;
		using BeadLists = std::vector<std::vector<BeadDetection>>;

		/// How beads are found before the grid parameters are estimated; persisted as the number.
		enum BeadDetectionMode : int
		{
			HoughTransform = 0,
			MorphologicalClosing = 1,
			None = 2
		};

		/// Takes the projections; an empty set is refused with an error (there is nothing to resample).
		explicit GridBasedDistortionCorrection(SharedImageSet& projections);
		~GridBasedDistortionCorrection() override;

		/// True for a list of exactly one item that is an X-ray image set; with `out` given, a new
		/// algorithm on that set is stored there. Anything else: false, nothing created.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		/// Reads the settings; a "maxRelativeDistortion" that is not a finite number above 0 is refused with
		/// an error (the value before stays).
		void configure(const Properties* properties) override;

		/// Detection (while no detections are known), missing detections, correspondences, bead
		/// inpainting, deformation and baking; the result is the status. When it has to detect (here or in
		/// `detectGrid`) and the resampled frames are still to be made, projections whose frames differ in
		/// size, or with a frame that holds one value only or a value that is not finite, are refused before
		/// any work (the resampled frames are not made); a detection that finds no regular bead grid in a
		/// frame fails and leaves every frame as it was. A set of several frames is first searched in frame 0
		/// alone (see `detectGrid`).
		void compute() override;
		/// With "debugMode" on: the bead image, the Radon sinograms and the inpainting mask, in this
		/// order, those that exist, handed over once. Otherwise an empty list. The corrected projections
		/// are the input set itself and not part of it.
		OwningDataList takeOutput() override;

		/// Replaces the detections (for example hand-edited ones) and emits `signalBeadsChanged`;
		/// `compute` then no longer detects the grid.
		void setBeadsCenters(BeadLists beads);
		/// Mirrors one frame left to right together with its resampled frame, bead image, sinogram,
		/// detections and lattice map. An index outside the frames: an error, nothing changed.
		void flipProjection(int frame);
		/// Whether a world point of the frame's plane lies inside the exposed circle of the resampled
		/// frame (texture distance from its centre at most 0.4). False for a frame index outside the
		/// resampled frames.
		bool isInsideCropRadius(const Eigen::Vector2d& world, int frame);

		// Grid detection.
		/// Detects beads and a lattice in every frame (also the action "detectGrid"). Fails with "Frame k: no
		/// regular bead grid found" (k counted from 1) when fewer than half of the lattice nodes well inside a frame's exposed
		/// circle, or fewer than the 21 terms of the deformation fit, hold a bead that lies in line with two
		/// held neighbours along a lattice row or column (second difference of the three positions at most
		/// 0.4 maxRelativeDistortion periods); the detections are then dropped, so that a later compute
		/// detects again instead of using them. A set of several frames is searched in frame 0 alone first
		/// (its own task, "Grid correction: looking for a bead grid in frame 1"), up to that check: when it
		/// fails, no other frame is resampled or searched.
		Algorithm::Status detectGrid();
		Algorithm::Status detectBeadsHoughTransform();
		Algorithm::Status getGridParams();
		Algorithm::Status detectBeadsBasedOnGridParams();

		// Detection refinement and missing detections.
		/// Refines the centres of the detections of one frame by registering a synthetic bead to the
		/// image around each of them; `sizeFactor` scales the template, `radius` (world units) replaces
		/// every detection's radius when given; `afterEach` as in GridBeadRefinement::refineDetections.
		static void cleanDetectionsFrame(SharedImage& image, std::vector<BeadDetection>& detections, double sizeFactor,
										 std::optional<double> radius, const std::function<bool()>& afterEach = {});
		/// Adds a detection at every lattice node inside the detected part of the grid that has none
		/// (also the action "addMissingDetections"). 1 when no detections are known.
		Algorithm::Status addMissingDetections();

		// Bead inpainting.
		/// One 8-bit mask image per projection frame: 0 on a disc (bead radius + margin pixels) around
		/// every inlier bead of the frame's list, 1 elsewhere. Null, with an error, unless there is exactly
		/// one list per frame.
		static std::unique_ptr<SharedImageSet> createInpaintingMask(SharedImageSet& projections, const BeadLists& beads,
																	int margin);
		/// Fills the bead pixels of every projection frame from their surroundings with the inpainting mask.
		Algorithm::Status inpaintBeads();

		// Accessors.
		SharedImageSet* projections() const { return m_projections; }
		/// The 1024² resampled frames, made on the first call unless a step made them before; null when the
		/// set was empty on construction or the resampling failed.
		SharedImageSet* resampledProjections();
		const std::optional<BeadLists>& beadCenters() const { return m_beadCenters; }
		const std::vector<std::optional<Eigen::Matrix3d>>& latticeToBeads() const { return m_latticeToBeads; }
		/// The summed principal-intensity profile and the candidate grid periods of the last frame that
		/// the grid estimate finished (not the ownership; null before).
		std::pair<Tensor<1>*, Tensor<1>*> radonTransformPrincipalIntensity() const;

		// Settings, in registration order.
		Parameter<BeadDetectionMode> p_beadDetectionMode{"beadDetectionMode", MorphologicalClosing, this};
		Parameter<bool> p_applyDeformation{"applyDeformation", true, this};
		Parameter<bool> p_cleanBeads{"cleanBeads", true, this};
		Parameter<bool> p_inpaintBeads{"inpaintBeads", true, this};
		Parameter<double> p_maxRelativeDistortion{"maxRelativeDistortion", 0.25, this};
		Parameter<bool> p_debugMode{"debugMode", false, this};
		Parameter<bool> p_addMissingDetections{"addMissingDetections", false, this};

		/// The detections changed.
		Signal<> signalBeadsChanged;
		/// The lattice maps changed.
		Signal<> signalLatticeChanged;
		/// The principal-intensity tensors were replaced (debug mode only).
		Signal<> signalRadonTransformChanged;

		/// The exposed circle fills this fraction of the resampled frame's width.
		static const double m_paddingFactor;
		/// Width and height of every resampled frame in pixels.
		static const int m_resampledSize;
		/// Smallest bead radius searched, in resampled pixels.
		static const int m_minBeadRadiusPxOnResampled;
		/// Largest bead radius searched in the first pass, in resampled pixels.
		static const int m_maxBeadRadiusPxOnResampled;
		/// Fewest beads across the full frame width (bounds the largest grid period).
		static const int m_minBeadsPerFullRow;
		/// Most beads across the full frame width (bounds the smallest grid period).
		static const int m_maxBeadsPerFullRow;

	private:
		friend struct GridBasedDistortionCorrectionTestAccess;

		/// One line of beads found in a sinogram frame.
		struct RadonPeak
		{
			int column = 0;
			double offset = 0.0;
			double angle = 0.0;
		};

		// Resampled frames.
		/// True, with an error naming the frame, when the projections cannot hold a bead grid to detect:
		/// frames of different sizes, a frame of one value only, a value that is not finite. (The resampled
		/// frames alone can be made of such sets: they only place the frames.)
		bool unusableProjections() const;
		/// Success, Cancelled (nothing kept) or Error.
		Algorithm::Status prepareResampledProjections();
		/// Makes the resampled frames when they are still to be made; true when they exist.
		bool ensureResampledProjections();

		// Bead images.
		Algorithm::Status computeBeadImageHough();
		Algorithm::Status computeBeadImageMorphologicalClosing(int size);
		/// The median of the detections' radii: element n/2 after a partial sort; 0 for no detections.
		static double medianRadius(const std::vector<BeadDetection>& detections);

		// Grid detection.
		void filterToInsideCircle(int frame, std::vector<BeadDetection>& detections);
		static std::optional<RadonPeak> radonPeak(SharedImage& sinogram);

		/// The frame whose detections do not make a regular bead grid (see `detectGrid`), with its error
		/// logged (naming the candidates in `found`, by default the detections as they are); nothing when
		/// every frame has one.
		std::optional<int> frameWithoutGrid(const BeadLists* found = nullptr) const;
		/// frameWithoutGrid after one fit of the lattices to the detections as they are, with the detections
		/// and lattices left as they were: the refinement is not spent on a frame that holds no grid.
		std::optional<int> frameWithoutGridBeforeRefinement();
		/// The checks before a detection: unusable projections, and for several frames the search in frame 0
		/// alone (which drops the detections known before when it fails).
		Algorithm::Status checkBeforeDetection();
		/// `detectGrid` once its checks passed and the resampled frames exist.
		Algorithm::Status detectGridOnResampled();
		/// The steps of `detectGrid` after its checks; Cancelled as soon as a stage sees a cancel.
		Algorithm::Status detectGridSteps();
		/// Bead image, grid estimate and bead detection in every frame, the steps before the refinement.
		Algorithm::Status detectBeadCandidates();

		// Detection refinement.
		void cleanDetections();

		// Correspondences and lattice fit.
		/// `publish` false: a trial on state that is put back afterwards, so no signal and no inpainting mask.
		void updateCorrespondences(bool eraseOutliers, bool publish = true);
		void fitFromCorrespondences(bool publish = true);

		// Dense deformation.
		Algorithm::Status createDeformation();
		/// The deformation of frame i: the displacements of its detections from their nodes, a Zernike fit of
		/// them, a second fit without those far from the first, and the field filled from it where the
		/// measurements disagree with it. Success also when the frame has nothing to measure.
		Algorithm::Status createFrameDeformation(size_t i);

		/// True (with an error naming the step) when there is no resampled set to work on; makes the set first
		/// when it is still to be made.
		bool missingResampledProjections(const char* step);
		/// Whether the run's progress asks it to stop.
		bool cancelRequested() const;
		/// The status of a step that found no resampled set: Cancelled when that was a cancel, else Error.
		Algorithm::Status missingResampledStatus() const { return cancelRequested() ? Cancelled : Error; }

		SharedImageSet* m_projections = nullptr;
		std::unique_ptr<SharedImageSet> m_resampledProjections;
		/// The resampled frames are still to be made (from the projections as they are when first needed).
		bool m_resamplingPending = false;
		std::optional<BeadLists> m_beadCenters;
		std::vector<std::optional<Eigen::Matrix3d>> m_latticeToBeads;
		std::unique_ptr<SharedImageSet> m_beadImage;
		std::unique_ptr<SharedImageSet> m_radonTransforms;
		std::unique_ptr<SharedImageSet> m_inpaintingMask;
		std::pair<std::unique_ptr<Tensor<1>>, std::unique_ptr<Tensor<1>>> m_radonTransformPrincipalIntensity;
	};
}
