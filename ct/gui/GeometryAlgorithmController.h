#pragma once

#include "host/core/Properties.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/PlotView.h"

#include <QPointer>

class QLabel;

namespace Ostrelan::CT
{
	class GeometryAlgorithm;

	/// The panel of the modern-geometry algorithm: its generic parameter panel plus a plot of the
	/// per-frame pose of the detector (three translations, three Euler angles) and the source position,
	/// optionally relative to another generator's geometry, with the focus frame and the key points of a
	/// motion model marked. Millimetres (translations, source) are read on the left value axis, degrees
	/// (rotations) on the right one. The plot is drawn anew after every parameter change and selection change,
	/// and the display's views paint anew, so that they show the data's geometry after every edit.
	class GeometryAlgorithmController : public DefaultAlgorithmController
	{
		Q_OBJECT
	public:
		explicit GeometryAlgorithmController(GeometryAlgorithm* algorithm);
		~GeometryAlgorithmController() override;

		void init() override;
		void onAlgorithmParametersChanged() override;
		void onParameterChanged(const std::string& key) override;

		/// The plot (null before `init`).
		PlotView* plotView() const { return m_plotView; }

	private:
		void updatePlotView();
		/// The display's views paint the data's geometry anew (after an edit of the panel or a change made
		/// elsewhere).
		void updateViews();
		/// An edit of the panel that changed the data's geometry goes to the log with the value before it.
		void reportGeometryEdit(const std::string& key);
		/// On legacy geometry the plot settings are read-only: their widgets say why and what to do.
		void explainReadOnlySettings();

		GeometryAlgorithm* m_geometryAlgorithm = nullptr;
		/// The settings as the panel's next edit finds them.
		Properties m_settingsBefore;
		QPointer<PlotView> m_plotView;
		QPointer<DisplayWidgetMulti> m_plotDisplay;
		/// Why the plot settings are greyed, shown while they are.
		QPointer<QLabel> m_unavailableNote;
	};
}
