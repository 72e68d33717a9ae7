#include "ct/gui/CopyConeBeamGeometryController.h"

#include "ct/io/CopyConeBeamGeometryAlgorithm.h"
#include "host/core/Log.h"
#include "host/gui/DataModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImageSet.h"

#include <QLabel>
#include <QVBoxLayout>

namespace Ostrelan::CT
{
	CopyConeBeamGeometryController::CopyConeBeamGeometryController(CopyConeBeamGeometryAlgorithm* algorithm)
		: DefaultAlgorithmController(algorithm, QString(""), false, true)
		, m_copy(algorithm)
	{
	}

	CopyConeBeamGeometryController::~CopyConeBeamGeometryController() = default;

	void CopyConeBeamGeometryController::init()
	{
		DefaultAlgorithmController::init();
		// The selection's order decides the direction: the panel says it before anything is overwritten.
		m_sourceLabel = new QLabel(this);
		m_sourceLabel->setObjectName("sourceLabel");
		m_targetLabel = new QLabel(this);
		m_targetLabel->setObjectName("targetLabel");
		// Above Compute: the host panel's top layout holds the parameters, then the buttons.
		auto* top = qobject_cast<QBoxLayout*>(QWidget::layout());
		int at = 1;
		for (QLabel* label : {m_sourceLabel.data(), m_targetLabel.data()})
		{
			label->setWordWrap(true);
			label->setTextFormat(Qt::PlainText);
			if (top)
				top->insertWidget(at++, label);
			else
				layout()->addWidget(label);
		}
		updateLabels();
		if (MainWindowBase* window = mainWindow())
			connect(window->dataModel(), &DataModel::dataChanged, this, [this] { updateLabels(); });
	}

	QString CopyConeBeamGeometryController::nameOf(const SharedImageSet& set) const
	{
		std::string name = mainWindow() && mainWindow()->dataModel() ? mainWindow()->dataModel()->nameOf(&set) : std::string();
		return QString::fromStdString(name.empty() ? set.name() : name);
	}

	void CopyConeBeamGeometryController::updateLabels()
	{
		if (!m_copy || !m_sourceLabel || !m_targetLabel)
			return;
		m_sourceLabel->setText(tr("Source (its geometry is copied): \"%1\"").arg(nameOf(m_copy->source())));
		m_targetLabel->setText(tr("Target (its geometry is replaced): \"%1\"").arg(nameOf(m_copy->target())));
	}

	int CopyConeBeamGeometryController::onCompute()
	{
		MainWindowBase* window = mainWindow();
		if (!window || !m_copy)
			return DefaultAlgorithmController::onCompute();
		// The copy adds no row: it rewrites the target's metadata, which the window compares to the
		// target as it was, keeping that as a row of its own when it changed.
		const int status = window->runAlgorithm(algorithm(),
			MainWindowBase::RunOptions::metadataRewrite(tr("Compute"), addAlgorithmToHistory(), runsInBackground()));
		if (status == Algorithm::Success)
		{
			const QString message = tr("%1 copied the geometry of \"%2\" onto \"%3\"")
										.arg(QString::fromStdString(title()), nameOf(m_copy->source()), nameOf(m_copy->target()));
			// Under the window's category: its information is what the log view shows besides warnings.
			LOG_INFO("GUI.MainWindow", message.toStdString());
			showMessage(message, false);
		}
		updatePropertiesWidget();
		return status;
	}
}
