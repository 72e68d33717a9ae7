#pragma once

#include "ct/gui/registration/XRay2D3DRegistrationInitializationController.h"
#include "host/core/Signal.h"

#include <functional>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;

namespace Ostrelan::CT
{
	class XRay2D3DRegistrationInitializationKeyPoints;
	namespace internal
	{
		class KeyPointWidgetInternal;
	}

	/// The panel of the key-point initialisation: one row per named key (a point in every shot and in the
	/// volume), a key-name field, import of point annotations as keys, the automatic advance from shot to
	/// shot while the user places points, and the visibility of every row's drawings. The key points live in
	/// the registration's key-point store only; the rows show and edit them.
	class XRay2D3DRegistrationInitializationKeyPointsController : public XRay2D3DRegistrationInitializationController,
																  public SignalReceiver
	{
		Q_OBJECT
	public:
		static constexpr const char* kCategory = "CT.XRay2D3DRegistration.InitializationKeyPoints.Controller";

		XRay2D3DRegistrationInitializationKeyPointsController(QWidget* parent, ImageView2D& view, ViewGroup& viewGroup,
															  XRay2D3DRegistrationInitialization& initialization,
															  MainWindowBase& mainWindow);
		~XRay2D3DRegistrationInitializationKeyPointsController() override;

		std::string name() const override { return "Key Points"; }
		InitializationMode initializationMode() const override { return InitializationMode::KeyPoints; }
		void afterInitialization() override;
		void onSceneChanged() override;
		void setAnnotationsVisible(bool visible) override;

		bool annotationsVisible() const { return m_annotationsVisible; }
		int keyPointCounter() const { return m_keyPointCounter; }

		/// The rows in layout order.
		std::vector<internal::KeyPointWidgetInternal*> rows() const;
		QLineEdit* nameField() const { return m_nameField; }
		QPushButton* addKeyPointButton() const { return m_addKeyPointButton; }
		QPushButton* hideAnnotationsButton() const { return m_hideAnnotationsButton; }
		QPushButton* clearAllButton() const { return m_clearAllButton; }
		QPushButton* loadAnnotationsButton() const { return m_loadAnnotationsButton; }

		/// Whether a name may be a key: what the key-name field accepts, ASCII letters and digits only. Names
		/// of imported annotations pass the same rule, so that no name can change the structure of the
		/// stored configuration.
		static bool isValidKeyName(const std::string& name);

		/// The question whether imported 2-D points go to every shot (several shots only). Replaceable, so that
		/// a test answers without a modal dialog.
		std::function<bool()> askImportIntoAllShots;

	protected:
		void updateWidget();
		void onShotKeypointsSet(int shot);

	private:
		XRay2D3DRegistrationInitializationKeyPoints* keyPoints() const;
		std::string nextName();
		void addKeyPoint();
		void loadAnnotations();
		void toggleAnnotations();
		void clearAll();
		internal::KeyPointWidgetInternal* insertRow(const std::string& name, int index);
		int numShots() const;

		QPushButton* m_addKeyPointButton = nullptr;
		QPushButton* m_hideAnnotationsButton = nullptr;
		QPushButton* m_clearAllButton = nullptr;
		QPushButton* m_loadAnnotationsButton = nullptr;
		bool m_annotationsVisible = true;
		int m_keyPointCounter = 0;
		QLineEdit* m_nameField = nullptr;
	};
}
