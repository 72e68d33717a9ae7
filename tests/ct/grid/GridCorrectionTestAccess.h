/*
 * Opens the private members of the grid correction to the tests through static functions. The
 * state functions return non-const references, so a test can read a member, reset it or move a
 * hand-made value in before it runs a later step; a reference lasts no longer than the object it
 * came from. The step functions call one private step each, on whatever state the object holds at
 * that moment, and add no checks of their own.
 */
#pragma once

#include "ct/grid/GridBasedDistortionCorrection.h"

#include "host/lib/SharedImageSet.h"
#include "host/lib/Tensor.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Ostrelan::CT
{
	/// The tests' way to the private state and steps of the grid correction: references to the state, and
	/// the private steps forwarded unchanged.
	struct GridBasedDistortionCorrectionTestAccess
	{
		using G = GridBasedDistortionCorrection;

		// State.
		static std::unique_ptr<SharedImageSet>& resampledProjections(G& g) { return g.m_resampledProjections; }
		// Resetting the optional drops earlier detections; that differs from a held value whose
		// lists are empty.
		static std::optional<G::BeadLists>& beadCenters(G& g) { return g.m_beadCenters; }
		static std::vector<std::optional<Eigen::Matrix3d>>& latticeToBeads(G& g) { return g.m_latticeToBeads; }
		static std::unique_ptr<SharedImageSet>& beadImage(G& g) { return g.m_beadImage; }
		static std::unique_ptr<SharedImageSet>& radonTransforms(G& g) { return g.m_radonTransforms; }
		static std::unique_ptr<SharedImageSet>& inpaintingMask(G& g) { return g.m_inpaintingMask; }
		static std::pair<std::unique_ptr<Tensor<1>>, std::unique_ptr<Tensor<1>>>& radonTransformPrincipalIntensity(G& g)
		{
			return g.m_radonTransformPrincipalIntensity;
		}

		// Private steps.
		static Algorithm::Status computeBeadImageHough(G& g) { return g.computeBeadImageHough(); }
		static Algorithm::Status computeBeadImageMorphologicalClosing(G& g, int size)
		{
			return g.computeBeadImageMorphologicalClosing(size);
		}
		static double medianRadius(const std::vector<G::BeadDetection>& detections) { return G::medianRadius(detections); }
		static void filterToInsideCircle(G& g, int frame, std::vector<G::BeadDetection>& detections)
		{
			g.filterToInsideCircle(frame, detections);
		}
		// Needs no correction object, since the step is a static member that is handed its
		// sinogram.
		static auto radonPeak(SharedImage& sinogram) { return G::radonPeak(sinogram); }
		static void cleanDetections(G& g) { g.cleanDetections(); }
		static void updateCorrespondences(G& g, bool eraseOutliers) { g.updateCorrespondences(eraseOutliers); }
		static void fitFromCorrespondences(G& g) { g.fitFromCorrespondences(); }
		static Algorithm::Status createDeformation(G& g) { return g.createDeformation(); }
	};
}
