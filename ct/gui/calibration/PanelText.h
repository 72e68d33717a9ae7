#pragma once

#include <QCoreApplication>
#include <QString>

namespace Ostrelan::CT::CalibrationPanelText
{
	/// A text of the marker calibration panel, translated in the panel's context (the form's labels and the
	/// run's titles and messages share one context).
	inline QString tr(const char* text) { return QCoreApplication::translate("ConeBeamCalibrationController", text); }
}
