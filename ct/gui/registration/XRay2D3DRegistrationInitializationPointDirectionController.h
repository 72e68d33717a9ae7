#pragma once

#include "ct/gui/registration/XRay2D3DRegistrationInitializationController.h"
#include "host/core/Signal.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/Manipulator.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class QPushButton;
class QSlider;

namespace Ostrelan
{
	class GlArrow;
	class GlLine;
	class SharedImage;
}

namespace Ostrelan::CT
{
	class XRay2D3DRegistrationInitializationPointDirection;

	/// The panel of the point-and-direction initialisation: an arrow (target point first, then a point of
	/// its direction) in every shot and in the volume, an optional second volume direction, the epipolar
	/// lines of the shots' target points, the rays from the sources to them, an arrow along the first
	/// shot's viewing direction, and a slider that turns the volume about its arrow by hand. Shot arrows are
	/// world points of the shot images' planes, as the initialisation keeps them.
	class XRay2D3DRegistrationInitializationPointDirectionController : public XRay2D3DRegistrationInitializationController,
																	   public ManipulatorListener,
																	   public SignalReceiver
	{
		Q_OBJECT
	public:
		static constexpr const char* kCategory = "CT.XRay2D3DRegistration.InitializationPointDirection.Controller";
		using ArrowObject = Interactive<GlArrow, Manipulator>;
		using LineObject = Interactive<GlLine, Manipulator>;

		XRay2D3DRegistrationInitializationPointDirectionController(QWidget* parent, ImageView2D& view, ViewGroup& viewGroup,
																   XRay2D3DRegistrationInitialization& initialization,
																   MainWindowBase& mainWindow);
		~XRay2D3DRegistrationInitializationPointDirectionController() override;

		std::string name() const override { return "Point + Direction"; }
		InitializationMode initializationMode() const override { return InitializationMode::PointDirection; }
		void afterInitialization() override { m_annotationsVisible = true; }
		void onSceneChanged() override;
		void setAnnotationsVisible(bool visible) override;
		void onManipulatorEvent(Manipulator* manipulator, void* data) override;

		/// The arrow of a kind ("shotTargetPoints" with the shot, "volTargetPoints", "volSecondDirectionPoints"),
		/// null when absent.
		ArrowObject* arrow(const std::string& kind, int shot = -1) const;
		LineObject* targetRay(int index) const { return m_targetRays[size_t(index)].get(); }
		/// The epipolar line drawn in shot r of shot s's target point (null when absent).
		LineObject* epipolarLine(int r, int s) const { return m_epipolarLines[size_t(r)][size_t(s)].get(); }
		ArrowObject* viewDirectionArrow() const { return m_viewDirectionArrow.get(); }
		QSlider* rotationSlider() const { return m_rotationSlider; }
		QPushButton* hideButton() const { return m_hideButton; }
		QPushButton* addShotButton() const { return m_addShotButton; }
		QPushButton* unsetShotsButton() const { return m_unsetShotsButton; }
		QPushButton* addVolumeButton() const { return m_addVolumeButton; }
		QPushButton* unsetVolumeButton() const { return m_unsetVolumeButton; }
		QPushButton* addDirectionButton() const { return m_addDirectionButton; }
		QPushButton* unsetDirectionButton() const { return m_unsetDirectionButton; }
		bool shotTargetSet(int shot) const { return m_shotTargetSet[size_t(shot)]; }

		void rotateAroundVolumeAnnotation(int degrees);

	private:
		struct Entry
		{
			std::string kind;
			std::unique_ptr<ArrowObject> arrow;
		};

		ArrowObject* addShotAnnotation(int shot);
		ArrowObject* addVolumeAnnotation();
		ArrowObject* addVolumeDirectionAnnotation();
		ArrowObject* addArrow(const SharedImage* image, const std::string& kind, const Eigen::Vector4f& colour, bool inShotView);
		void unsetShotAnnotation(int shot);
		void unsetVolumeAnnotation();
		void unsetVolumeDirectionAnnotation();
		void eraseEntries(const SharedImage* image, const std::string& kind, bool inShotView);
		void showShotTargetPoints(int shot, const std::vector<Eigen::Vector3d>& points);
		void showVolumeTargetPoints(const std::vector<Eigen::Vector3d>& points);
		void showVolumeDirectionPoints(const std::vector<Eigen::Vector3d>& points);
		void showPoints(ArrowObject* arrow, const std::vector<Eigen::Vector3d>& points);
		void updateEpipolarLineAnnotations(int shot);
		void updateTargetPointRay(int index);
		void updateViewDirectionArrow();
		void onShotSelectionChanged(int n);
		void removeTargetRays();
		void toggleAnnotations();
		void requestGroupUpdate();
		int focus() const;
		const SharedImage* shotImage(int shot) const;
		const SharedImage* volumeImage() const;
		/// The 3-D view of the view group (its fourth view); null, with a message, when the group has none.
		GlView* view3D() const;

		std::unordered_multimap<const SharedImage*, Entry> m_annotations;
		std::vector<std::unique_ptr<LineObject>> m_targetRays;
		std::vector<std::vector<std::unique_ptr<LineObject>>> m_epipolarLines;
		std::unique_ptr<ArrowObject> m_viewDirectionArrow;
		QPushButton* m_addShotButton = nullptr;
		QPushButton* m_unsetShotsButton = nullptr;
		QPushButton* m_addVolumeButton = nullptr;
		QPushButton* m_unsetVolumeButton = nullptr;
		QPushButton* m_addDirectionButton = nullptr;
		QPushButton* m_unsetDirectionButton = nullptr;
		QPushButton* m_hideButton = nullptr;
		QSlider* m_rotationSlider = nullptr;
		std::vector<bool> m_shotTargetSet;
		bool m_annotationsVisible = true;
		XRay2D3DRegistrationAlgorithm* m_alg = nullptr;
		XRay2D3DRegistrationInitializationPointDirection* m_initPointDirection = nullptr;
		int m_numShots = 0;
	};
}
