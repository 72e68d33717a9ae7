#pragma once

#include "ct/gui/registration/XRay2D3DRegistrationInitializationController.h"
#include "host/core/Signal.h"
#include "host/gl/Gl3DObject.h"
#include "host/gui/Interaction.h"
#include "host/gui/InteractiveObject.h"
#include "host/gui/Manipulator.h"

#include <Eigen/Core>
#include <QPoint>

#include <memory>
#include <optional>
#include <string>

class QMenu;
class QPushButton;
class QToolButton;

namespace Ostrelan
{
	class GlPoint;
	class InteractiveView;
	class MeshManipulator;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;
	class GlProjectiveObject;

	/// The manual placement of the volume relative to the shots: a mesh manipulator in the 3-D view that
	/// moves the shots' legacy geometry (through an invisible wrapper whose matrix is the inverse of the
	/// iso matrix), a reset, "Move to center", and a draggable point at the registration's rotation centre.
	/// Its view interaction (`ManualInitializationViewInteraction`) lets the user translate and rotate the
	/// volume in a shot view, move it along the viewing ray with the wheel and pick the rotation centre.
	class XRay2D3DRegistrationManualInitializationController : public XRay2D3DRegistrationInitializationController,
															   public SignalReceiver,
															   public ManipulatorListener
	{
		Q_OBJECT
	public:
		static constexpr const char* kCategory = "CT.XRay2D3DRegistration.ManualInitialization.Controller";

		/// An invisible 3-D object whose matrix is the inverse of the geometry's iso matrix.
		class CBGeometryWrapper : public Gl3DObject
		{
		public:
			CBGeometryWrapper(ConeBeamGeometry& geometry, SharedImageSet& volumes);
			void draw(const GlView&) override {}
			Geometry::AlignedBox bounds() const override;
			/// The geometry's iso matrix becomes the inverse of m; then `signalMatrixSet`.
			void setMatrix(const Eigen::Matrix4d& m) override;
			Eigen::Matrix4d matrix() const override;
			std::string typeName() const override { return "CBGeometryWrapper"; }
			Signal<> signalMatrixSet;

		private:
			ConeBeamGeometry& m_geometry;
			mutable Eigen::Matrix4d m_last = Eigen::Matrix4d::Identity();
		};

		/// The interaction of a shot view: inert until the space bar switches it on.
		class ManualInitializationViewInteraction : public ViewInteraction
		{
		public:
			ManualInitializationViewInteraction(InteractiveView& view, XRay2D3DRegistrationAlgorithm& registration,
												MainWindowBase& mainWindow, int which);
			~ManualInitializationViewInteraction() override;
			void setWhich(int which);
			bool active() const { return m_active; }
			const Eigen::Vector3d& rotationCenter() const { return m_rotationCenter; }
			GlPoint* centerPoint() const { return m_centerPoint.get(); }
			GlProjectiveObject* centerProjection() const { return m_centerProjection.get(); }
			/// How often the interaction asked for its context menu (the host shows one only when it has actions).
			int contextMenuRequests() const { return m_contextMenuRequests; }
			QMenu* openContextMenu(const QPoint& pos, const QPoint& global, int modifiers) override
			{
				++m_contextMenuRequests;
				return ViewInteraction::openContextMenu(pos, global, modifiers);
			}

			/// The model-view matrix of the shot for a displacement since the press (the rotation centre fixed).
			Eigen::Matrix4d composeModelMatrix(const Eigen::Vector3d& t, const Eigen::Vector3d& anglesDegrees,
											   const std::optional<Eigen::Vector3d>& axis) const;
			/// The rotation centre on the ray: a mesh drawn into the shots or a mesh of the volume first, otherwise
			/// the brightest voxel sampled along the whole segment (the first of equal maxima).
			Eigen::Vector3d pickRotationCenter(const ::Ostrelan::Geometry::LineSegment& ray) const;

		protected:
			bool handle(ViewEvent& event) override;

		private:
			int shot() const;
			ConeBeamGeometry& geometry() const;
			bool applyDrag(ViewEvent& event, const Eigen::Vector2d& delta);
			std::optional<::Ostrelan::Geometry::LineSegment> centreRay() const;
			void writeModelMatrix(const Eigen::Matrix4d& modelMatrix);
			/// A widget position of the view as a pixel position of the shown shot (on the shot's plane).
			Eigen::Vector2d imagePixel(const ViewEvent& event, const Eigen::Vector2d& widget) const;

			int m_contextMenuRequests = 0;
			bool m_dragged = false;
			QPoint m_pressPos;
			int m_pressedButton = 0;
			Eigen::Matrix4d m_startModelMatrix = Eigen::Matrix4d::Identity();
			double m_degreesPerPixel = 0.2;
			Eigen::Vector3d m_rotationCenter = Eigen::Vector3d::Zero();
			bool m_active = false;
			int m_which;
			InteractiveView& m_viewWidget;
			XRay2D3DRegistrationAlgorithm& m_alg;
			MainWindowBase& m_mainWindow;
			std::unique_ptr<GlPoint> m_centerPoint;
			std::unique_ptr<GlProjectiveObject> m_centerProjection;
		};

		XRay2D3DRegistrationManualInitializationController(ConeBeamGeometry& geometry, QWidget* parent, ImageView2D& view,
														   ViewGroup& viewGroup, XRay2D3DRegistrationInitialization& initialization,
														   MainWindowBase& mainWindow);
		~XRay2D3DRegistrationManualInitializationController() override;

		std::string name() const override { return "Manual"; }
		void setAnnotationsVisible(bool visible) override;
		void onManipulatorEvent(Manipulator* manipulator, void* data) override;

		/// The mesh manipulator's mode: 0 off, 1 translation, 2 rotation.
		int manipulatorMode() const { return m_mode; }
		MeshManipulator* meshManipulator() const { return m_meshManipulator; }
		CBGeometryWrapper& geometryWrapper() { return m_geometryWrapper; }
		Interactive<GlPoint, Manipulator>* rotationCenterPoint() const { return m_rotationCenterPoint.get(); }
		QToolButton* translateButton() const { return m_translateButton; }
		QToolButton* rotateButton() const { return m_rotateButton; }
		QToolButton* resetButton() const { return m_resetButton; }
		QPushButton* moveToCenterButton() const { return m_moveToCenterButton; }
		QPushButton* showRotationCenterButton() const { return m_showRotationCenterButton; }

		void updateRotationCenterPoint(bool show);

	private:
		void setMode(int mode);
		void reset();
		void moveToCenter();

		XRay2D3DRegistrationAlgorithm& m_alg;
		ConeBeamGeometry& m_geometry;
		CBGeometryWrapper m_geometryWrapper;
		MeshManipulator* m_meshManipulator = nullptr; // owned by m_interactiveGeometry
		std::unique_ptr<InteractiveObject> m_interactiveGeometry;
		std::unique_ptr<Interactive<GlPoint, Manipulator>> m_rotationCenterPoint;
		QToolButton* m_rotateButton = nullptr;
		QToolButton* m_translateButton = nullptr;
		QToolButton* m_resetButton = nullptr;
		QPushButton* m_moveToCenterButton = nullptr;
		QPushButton* m_showRotationCenterButton = nullptr;
		int m_mode = 0;
		bool m_in3DView = false;
	};
}
