#pragma once

#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"

#include <QWidget>

#include <string>

namespace Ostrelan
{
	class ImageView2D;
	class MainWindowBase;
	class ViewGroup;
	namespace GUI
	{
		class View;
	}
}

namespace Ostrelan::CT
{
	class XRay2D3DRegistrationInitialization;

	/// Base of the sub-panels with which the X-ray registration panel prepares the initial pose: each
	/// edits one initialisation strategy of the registration and may draw its own annotations in the shots
	/// view and the 3-D view group of that panel. The registration panel keeps one sub-panel per
	/// initialisation mode (its slot), shows only the one of the current mode, and tells all of them when
	/// the scene changed or an initialisation was computed.
	///
	/// The four references are borrowed, set once, and never touched by the destructor.
	class XRay2D3DRegistrationInitializationController : public QWidget
	{
		Q_OBJECT
	public:
		using InitializationMode = XRay2D3DRegistrationAlgorithm::InitializationMode;

		XRay2D3DRegistrationInitializationController(QWidget* parent, ImageView2D& view, ViewGroup& viewGroup,
													 XRay2D3DRegistrationInitialization& initAlg,
													 MainWindowBase& mainWindow);
		~XRay2D3DRegistrationInitializationController() override;

		/// The initialisation object this sub-panel edits; never null, the same for the sub-panel's life.
		XRay2D3DRegistrationInitialization* initAlg() const { return &m_initAlg; }

		/// The text the registration panel may show for this sub-panel's slot.
		virtual std::string name() const = 0;
		/// The mode this sub-panel stands for; `Custom` unless a sub-panel says otherwise.
		virtual InitializationMode initializationMode() const;
		/// Called after the registration's initialisation succeeded in this sub-panel's mode.
		virtual void afterInitialization();
		/// Called whenever the registration panel's scene changed, visible or not.
		virtual void onSceneChanged();
		/// Annotations of the sub-panel are shown only while this holds true.
		virtual void setAnnotationsVisible(bool visible);

	protected:
		/// The view of the group at the index (0 to 2 the slices, 3 the 3-D view); null, with an error in
		/// the log, when the group has no view there. Sub-panels reach the group's views through this.
		GUI::View* groupView(int index) const;

		ImageView2D& m_view;
		ViewGroup& m_viewGroup;
		XRay2D3DRegistrationInitialization& m_initAlg;
		MainWindowBase& m_mainWindow;
	};
}
