#pragma once

#include "host/gui/DefaultAlgorithmController.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

class QPushButton;

namespace Ostrelan
{
	class GlCircle;
	class GlPoint;
	class GlView;
	class InteractiveObject;
	class PlotView;
}

namespace Ostrelan::CT
{
	class GridBasedDistortionCorrection;

	/// The panel of the grid distortion correction: the generic parameter panel (with the actions "Detect
	/// grid" and "Add missing detections"), a circle over every detected bead and a point on every fitted
	/// grid position inside the crop radius, drawn in the display's first 2-D view over the projections
	/// (only those of the focused projection are visible), a plot of the grid search's curve when the
	/// algorithm runs in debug mode, and the button "Select Missing Detection", with which the user
	/// places a bead that the detection missed on the focused projection.
	class GridBasedDistortionCorrectionController : public DefaultAlgorithmController
	{
	public:
		/// The radius (world units) a bead placed by hand gets while no detection has been drawn yet.
		static constexpr double kDefaultBeadRadius = 1.0;

		explicit GridBasedDistortionCorrectionController(GridBasedDistortionCorrection* algorithm);
		~GridBasedDistortionCorrectionController() override;

		void init() override;

		/// The button "Select Missing Detection" (null before init).
		QPushButton* selectMissingBeadsButton() const { return m_selectButton; }

		// For tests and client code that inspect the overlays.
		const std::vector<std::vector<std::unique_ptr<GlCircle>>>& detectionCircles() const { return m_circles; }
		const std::vector<std::vector<std::unique_ptr<GlPoint>>>& gridPoints() const { return m_gridPoints; }
		/// The points started with "Select Missing Detection", oldest first (each an interactive point).
		const std::vector<std::unique_ptr<InteractiveObject>>& pickedPoints() const { return m_picked; }
		/// The radius of the last detection drawn (the radius of a bead added by hand).
		double circleRadius() const { return m_circleRadius; }
		PlotView* similarityPlot() const { return m_similarityPlot.get(); }
		/// How often the circles and grid points were brought up to the algorithm's state.
		int rebuildCount() const { return m_rebuilds; }

	private:
		/// Brings the circles and grid points up to the algorithm's detections and grid maps.
		void updateCircles();
		/// Shows the circles and grid points of the focused projection only.
		void showFocusedOverlays();
		/// Adds a grid search's curve (values over their abscissa) to the similarity plot.
		void plotGridSearch(const std::vector<double>& abscissa, const std::vector<double>& values);
		/// Starts a point for the user to place on a missed bead.
		void selectMissingDetection();
		/// Turns a placed point into a detection of the focused projection.
		void missingDetectionPlaced(InteractiveObject* picked);
		/// The GL view of the display's first 2-D view (null without one).
		GlView* overlayView() const;
		void removeOverlays();
		void requestRepaint();

		GridBasedDistortionCorrection* m_algorithm;
		std::vector<std::vector<std::unique_ptr<GlCircle>>> m_circles;
		double m_circleRadius = kDefaultBeadRadius;
		std::vector<std::vector<std::unique_ptr<GlPoint>>> m_gridPoints;
		/// The grid map each frame's grid points were drawn from.
		std::vector<std::optional<Eigen::Matrix3d>> m_drawnMaps;
		std::vector<std::unique_ptr<InteractiveObject>> m_picked;
		std::unique_ptr<PlotView> m_similarityPlot;
		QPushButton* m_selectButton = nullptr;
		int m_rebuilds = 0;
	};
}
