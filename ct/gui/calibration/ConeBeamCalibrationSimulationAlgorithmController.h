#pragma once

#include "host/gui/DefaultAlgorithmController.h"

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class AlgorithmController;
	class ImageView2D;
	class InteractiveObject;
	class SharedImageSet;
	class SignalReceiver;
}

namespace Ostrelan::CT
{
	class ConeBeamCalibrationSimulationAlgorithm;

	/// The panel of the calibration simulation: the generic parameter panel without the settings of the
	/// embedded geometry (whose own panel the host makes and this panel embeds), and one extra 2-D view in
	/// which the two simulated projection sets are shown with the projected markers of the focused frame
	/// drawn as half-transparent cross-hairs: red without distortion, blue with distortion, green for the
	/// initial estimate. Browsing the frames of the distorted set moves the undistorted set along.
	class ConeBeamCalibrationSimulationAlgorithmController : public DefaultAlgorithmController
	{
	public:
		explicit ConeBeamCalibrationSimulationAlgorithmController(ConeBeamCalibrationSimulationAlgorithm* algorithm);
		~ConeBeamCalibrationSimulationAlgorithmController() override;

		void init() override;
		/// Shows the simulated sets in the marker view and draws the markers of the focused frame; nothing
		/// before the first simulation.
		void onAlgorithmOutputChanged();
		/// Runs the simulation, then shows its results. The host hands the simulated sets over to the data
		/// model after the run; the panel keeps showing them from there (until they are deleted).
		int onCompute() override;
		/// Redraws the markers of the focused frame of the set (reusing the annotations it has).
		void updateMarkerProjections(SharedImageSet* set);
		/// Removes every marker annotation from the marker view and deletes it.
		void clear();

		// For tests and client code.
		ImageView2D* markerView() const { return m_markerView.get(); }
		const std::vector<std::unique_ptr<InteractiveObject>>& markers() const { return m_markers; }
		/// The simulated sets on show (with and without distortion); null before the first simulation.
		SharedImageSet* distortedSet() const { return m_distorted; }
		SharedImageSet* undistortedSet() const { return m_undistorted; }
		/// The panel of the embedded geometry algorithm (null when the host has none).
		AlgorithmController* geometryController() const { return m_geometryController; }

	protected:
		/// The embedded geometry's settings are edited in its own panel.
		bool showsParameter(const std::string& key) const override;

	private:
		/// The simulated sets with and without distortion: the algorithm's while it holds them, else the last
		/// ones it produced (handed over to the data model); null when there are none.
		std::pair<SharedImageSet*, SharedImageSet*> simulatedSets();
		void rememberSets(SharedImageSet* distorted, SharedImageSet* undistorted);
		void styleMarker(InteractiveObject& marker, const Eigen::Vector2d& position, const Eigen::Vector3d& colour, int label);

		std::unique_ptr<ImageView2D> m_markerView;
		ConeBeamCalibrationSimulationAlgorithm* m_simAlg;
		std::vector<std::unique_ptr<InteractiveObject>> m_markers;
		/// Held by the main window's controller area when there is one (removed by the destructor), else here.
		AlgorithmController* m_geometryController = nullptr;
		std::unique_ptr<AlgorithmController> m_ownedGeometryController;
		/// The connection to the selection of the distorted set shown last (ends with it).
		std::unique_ptr<SignalReceiver> m_focusFollower;
		/// The sets of the last simulation and the connections that forget them when they are deleted.
		SharedImageSet* m_distorted = nullptr;
		SharedImageSet* m_undistorted = nullptr;
		std::unique_ptr<SignalReceiver> m_setWatch;
	};
}
