#include "ct/gui/registration/GeometrySelfCalibrationController.h"

#include "ct/registration/GeometrySelfCalibration.h"

#include "host/core/Log.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kCategory = "CT.GeometrySelfCalibration.Controller";
	}

	GeometrySelfCalibrationController::GeometrySelfCalibrationController(GeometrySelfCalibration* algorithm)
		: AlgorithmReconstructionDecoratorController(algorithm)
		, m_selfCalibration(algorithm)
	{
	}

	GeometrySelfCalibrationController::~GeometrySelfCalibrationController() = default;

	void GeometrySelfCalibrationController::init()
	{
		AlgorithmReconstructionDecoratorController::init();
		m_compute = new QPushButton(DefaultAlgorithmController::tr("Compute"));
		m_compute->setObjectName("selfCalibrationCompute");
		layout()->addWidget(m_compute);
		connect(m_compute, &QPushButton::clicked, this, [this] { computeCalibration(); });
		m_reset = new QPushButton(DefaultAlgorithmController::tr("Reset geometry"));
		m_reset->setObjectName("resetGeometry");
		layout()->addWidget(m_reset);
		connect(m_reset, &QPushButton::clicked, this, [this] { resetGeometry(); });
	}

	int GeometrySelfCalibrationController::computeCalibration()
	{
		if (!m_selfCalibration)
			return Algorithm::Error;
		// Straight to the algorithm: no history entry, no output. Through the main window the run has its
		// progress and Cancel, and a status other than success is reported there (status bar and log).
		if (MainWindowBase* window = mainWindow())
		{
			MainWindowBase::RunOptions options;
			options.takeOutput = false;
			options.addToHistory = false;
			options.what = DefaultAlgorithmController::tr("Compute");
			const int status = window->runAlgorithm(m_selfCalibration, options);
			if (display())
				display()->requestUpdate();
			return status;
		}
		m_selfCalibration->compute();
		const int status = m_selfCalibration->status();
		if (status != Algorithm::Success)
			LOG_ERROR(kCategory, "The self-calibration did not succeed (status " << status << ")");
		return status;
	}

	void GeometrySelfCalibrationController::resetGeometry()
	{
		if (!m_selfCalibration)
			return;
		m_selfCalibration->resetGeometry();
		if (display())
			display()->requestUpdate();
	}
}
