#pragma once

#include "host/core/Signal.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/Manipulator.h"

#include <Eigen/Core>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QPushButton;

namespace Ostrelan
{
	class GlLine;
	class GlPoint;
	class ImageView2D;
	class MainWindowBase;
	class ViewGroup;
}

namespace Ostrelan::CT
{
	class XRay2D3DRegistrationInitializationKeyPoints;
	class XRay2D3DRegistrationInitializationKeyPointsController;
}

namespace Ostrelan::CT::internal
{
	/// One row of the key-point panel: the editor of one named key (a 2-D point in every shot and a 3-D
	/// point in the volume). It owns every drawing of the key (points, epipolar lines, projection lines,
	/// rays) and writes the user's placements into the key-point store at once. Shot points are stored in
	/// the shot image's coordinates and drawn at the matching world point of the shot view (ShotCoordinates).
	class KeyPointWidgetInternal : public QWidget, public ManipulatorListener, public SignalReceiver
	{
		Q_OBJECT
	public:
		using PointObject = Interactive<GlPoint, Manipulator>;
		using LineObject = Interactive<GlLine, Manipulator>;

		KeyPointWidgetInternal(QWidget* parent, int n, const std::string& name,
							   XRay2D3DRegistrationInitializationKeyPointsController* controller, MainWindowBase* mainWindow,
							   ImageView2D* view, ViewGroup* viewGroup);
		~KeyPointWidgetInternal() override;

		/// Emitted with the shot index after the user placed, moved or deleted the key's point there.
		Signal<int> shotKeyPointChanged;

		const std::string& name() const { return m_name; }
		int numShots() const { return int(m_shotPoints.size()); }

		/// The point in the shot is placed or switched off (not waiting for a click).
		bool settled(int shot) const { return m_shotSettled[size_t(shot)]; }

		/// Drawings, for the panel and for tests (null when absent).
		PointObject* shotPoint(int shot) const { return m_shotPoints[size_t(shot)].get(); }
		PointObject* volumePoint() const { return m_volumePoint.get(); }
		LineObject* shotRay(int shot) const { return m_shotRays[size_t(shot)].get(); }
		LineObject* projectionLine(int shot) const { return m_projectionLines[size_t(shot)].get(); }
		/// The epipolar line drawn in shot `in` of the point in shot `of`.
		LineObject* epipolarLine(int in, int of) const { return m_epipolarLines[size_t(in)][size_t(of)].get(); }
		QPushButton* shotButton(int shot) const { return m_shotButtons[size_t(shot)]; }
		QPushButton* volumeButton() const { return m_volumeButton; }
		QPushButton* reloadButton() const { return m_reloadButton; }
		QPushButton* clearButton() const { return m_clearButton; }

		void createShotPoint(int shot);
		void createVolumePoint();
		/// Shows a stored shot key point (image coordinates of the shot).
		void setShotPoint(int shot, const Eigen::Vector3d& imagePosition);
		/// Shows a stored volume key point (world coordinates).
		void setVolumePoint(const Eigen::Vector3d& position);
		void removeShotPoint(int shot);
		void removeVolumePoint();
		void removeEpipolarLinesIn(int shot);
		void updateEpipolarLinesIn(int shot);
		void updateProjectionLine(int shot);
		void updateShotRay(int shot);
		void updateShotRays();
		/// Removes every drawing and unsets every stored point of the key.
		void clearKeyPoint();

		/// Applies the visibility rules to every drawing (the panel's flag, the focused shot, initialised).
		void updateVisibility();

		void onManipulatorEvent(Manipulator* manipulator, void* data) override;

	private:
		void configureManipulator(Manipulator* manipulator, int mode);
		void onShotToggled(int shot, bool checked);
		void onVolumeToggled(bool checked);
		void reset();
		void onFocusChanged();
		/// The drawings of each shot that show in the focused shot only: its point, its projection line and
		/// the epipolar lines drawn in it.
		void showFocusedShotDrawings();
		bool annotationsVisible() const;
		bool initialised() const;
		int focus() const;
		void requestShotViewUpdate();
		void requestGroupUpdate();
		void removeFromShotView(GlObject* object);
		/// Takes a drawing off the shot view and destroys it (nothing when there is none).
		template <class T>
		void dropFromShotView(std::unique_ptr<T>& object);
		/// Destroys an object now, or after the event when one of its manipulator's notifications is running.
		template <class T>
		void dispose(std::unique_ptr<T>& object);

		bool m_inNotification = false;
		std::vector<std::unique_ptr<InteractiveObject>> m_retired;

		std::string m_name;
		std::vector<QPushButton*> m_shotButtons;
		QPushButton* m_volumeButton = nullptr;
		QPushButton* m_reloadButton = nullptr;
		QPushButton* m_clearButton = nullptr;
		std::vector<std::unique_ptr<PointObject>> m_shotPoints;
		std::unique_ptr<PointObject> m_volumePoint;
		std::vector<std::unique_ptr<LineObject>> m_shotRays;
		std::vector<std::unique_ptr<LineObject>> m_projectionLines;
		std::vector<std::vector<std::unique_ptr<LineObject>>> m_epipolarLines;
		std::vector<bool> m_shotSettled;
		MainWindowBase* m_mainWindow;
		ImageView2D* m_view;
		ViewGroup* m_viewGroup;
		XRay2D3DRegistrationInitializationKeyPointsController* m_controller;
		XRay2D3DRegistrationInitializationKeyPoints* m_keyPoints = nullptr;
	};
}
