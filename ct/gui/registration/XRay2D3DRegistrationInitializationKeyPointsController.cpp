/*
 * Keeps a column of row widgets in step with the named points of the registration's key-point
 * initialisation and turns button clicks into new rows. updateWidget() is the central step: it
 * reads the names from the store, deletes rows whose name is gone, adds missing ones and hands the
 * stored positions to the rows. Adding a key only makes a row, while importing annotations writes
 * store and row together. When a row reports a changed shot point, onShotKeypointsSet() decides
 * whether the focus moves on. The layout holds the rows first, then the name field and buttons,
 * and insertion indices count on that order.
 */
#include "ct/gui/registration/XRay2D3DRegistrationInitializationKeyPointsController.h"

#include "ct/gui/registration/KeyPointRow.h"
#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"
#include "ct/registration/XRay2D3DRegistrationInitialization.h"
#include "host/core/Log.h"
#include "host/gl/GlPoint.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/View.h"
#include "host/gui/ViewGroup.h"
#include "host/lib/SharedImageSet.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace Ostrelan::CT
{
	using internal::KeyPointWidgetInternal;

	XRay2D3DRegistrationInitializationKeyPointsController::XRay2D3DRegistrationInitializationKeyPointsController(
		QWidget* parent, ImageView2D& view, ViewGroup& viewGroup, XRay2D3DRegistrationInitialization& initialization,
		MainWindowBase& mainWindow)
		: XRay2D3DRegistrationInitializationController(parent, view, viewGroup, initialization, mainWindow)
	{
		auto* layout = new QVBoxLayout(this);
		XRay2D3DRegistrationInitializationKeyPoints* kp = keyPoints();
		// With another kind of initialisation the panel stays an empty layout: the name field and
		// the buttons remain null.
		if (!kp)
		{
			LOG_ERROR(kCategory, "Invalid argument passed to constructor for keypoints initialization");
			return;
		}
		// Runs before the field and buttons exist, so restored rows take the first layout places.
		// It may also raise the counter that the placeholder below shows.
		updateWidget();
		const int n = numShots();

		m_nameField = new QLineEdit;
		m_nameField->setValidator(new QRegularExpressionValidator(QRegularExpression("^[A-Za-z0-9]+"), m_nameField));
		m_nameField->setPlaceholderText(QString::number(m_keyPointCounter));
		layout->addWidget(m_nameField);

		m_loadAnnotationsButton = new QPushButton("Load Annotations as Keypoints");
		layout->addWidget(m_loadAnnotationsButton);
		connect(m_loadAnnotationsButton, &QPushButton::clicked, this, [this] { loadAnnotations(); });
		// Either list is enough to enable the button, so the volume is asked only when the shots
		// have no annotations. The class sets this state only here; loadAnnotations() reads both
		// lists afresh on a click.
		if (AnnotationModel* model = m_mainWindow.annotationModel())
		{
			XRay2D3DRegistrationAlgorithm& reg = *kp->regAlg();
			auto annotations = model->getAnnotations(&reg.shotsWithGeom(), true);
			if (annotations.empty())
				annotations = model->getAnnotations(&reg.volumes(), true);
			if (annotations.empty())
				m_loadAnnotationsButton->setEnabled(false);
		}
		else
			m_loadAnnotationsButton->setEnabled(false);
		(void)n;

		m_addKeyPointButton = new QPushButton("Add keypoint");
		layout->addWidget(m_addKeyPointButton);
		connect(m_addKeyPointButton, &QPushButton::clicked, this, [this] { addKeyPoint(); });

		m_hideAnnotationsButton = new QPushButton("Hide annotations");
		layout->addWidget(m_hideAnnotationsButton);
		connect(m_hideAnnotationsButton, &QPushButton::clicked, this, [this] { toggleAnnotations(); });

		m_clearAllButton = new QPushButton("Clear all");
		layout->addWidget(m_clearAllButton);
		connect(m_clearAllButton, &QPushButton::clicked, this, [this] { clearAll(); });

		askImportIntoAllShots = [this] {
			return QMessageBox::question(this, tr("Import keypoints for multiple frames"),
										 tr("Multiple XRay frames detected. Do you want to import 2D keypoints for all the frames?"),
										 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
		};
	}

	XRay2D3DRegistrationInitializationKeyPointsController::~XRay2D3DRegistrationInitializationKeyPointsController()
	{
		// Connections go first, so that nothing set off by deleting the rows calls back into a
		// panel that is being torn down.
		disconnectAll();
		// The rows take their drawings out of the views while the views are sure to exist.
		for (KeyPointWidgetInternal* row : rows())
			delete row;
	}

	XRay2D3DRegistrationInitializationKeyPoints* XRay2D3DRegistrationInitializationKeyPointsController::keyPoints() const
	{
		// Null when the panel was given a different initialisation; the callers test for it before
		// they touch the store.
		return dynamic_cast<XRay2D3DRegistrationInitializationKeyPoints*>(initAlg());
	}

	int XRay2D3DRegistrationInitializationKeyPointsController::numShots() const
	{
		auto* kp = keyPoints();
		// At least 1, even without shots, so that the modulo in onShotKeypointsSet() never divides
		// by zero.
		return kp ? std::max(kp->regAlg()->numShots(), 1) : 1;
	}

	bool XRay2D3DRegistrationInitializationKeyPointsController::isValidKeyName(const std::string& name)
	{
		// Plain ranges keep the test independent of the locale and reject the bytes of non-ASCII
		// UTF-8 letters. "Tip2" passes, "a/b" and the empty name fail.
		return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
			return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
		});
	}

	std::vector<KeyPointWidgetInternal*> XRay2D3DRegistrationInitializationKeyPointsController::rows() const
	{
		// The layout pass gives the visible order and passes over the field and buttons, for which
		// the cast yields null. A row waiting for deleteLater() is still a child of the panel and
		// is therefore still returned.
		std::vector<KeyPointWidgetInternal*> out;
		if (auto* box = qobject_cast<QVBoxLayout*>(layout()))
			for (int i = 0; i < box->count(); ++i)
				if (auto* row = qobject_cast<KeyPointWidgetInternal*>(box->itemAt(i)->widget()))
					out.push_back(row);
		// Rows not (or no longer) in the layout are still the panel's children.
		for (auto* row : findChildren<KeyPointWidgetInternal*>(Qt::FindDirectChildrenOnly))
			if (std::find(out.begin(), out.end(), row) == out.end())
				out.push_back(row);
		return out;
	}

	std::string XRay2D3DRegistrationInitializationKeyPointsController::nextName()
	{
		const std::string typed = m_nameField->text().toStdString();
		if (!typed.empty())
			return typed;
		// Typed text leaves the counter alone; an automatic name increments first and uses the
		// result, so a counter of 2 yields "3".
		++m_keyPointCounter;
		m_nameField->setPlaceholderText(QString::number(m_keyPointCounter));
		return std::to_string(m_keyPointCounter);
	}

	KeyPointWidgetInternal* XRay2D3DRegistrationInitializationKeyPointsController::insertRow(const std::string& name, int index)
	{
		auto* row = new KeyPointWidgetInternal(nullptr, numShots(), name, this, &m_mainWindow, &m_view, &m_viewGroup);
		row->shotKeyPointChanged.connect(this, [this](int shot) { onShotKeypointsSet(shot); });
		// Insertion into the layout makes the row a child of the panel, which the second pass of
		// rows() relies on. Callers pass the number of rows present as index: with two rows the
		// new one lands at 2 and pushes the name field to 3.
		if (auto* box = qobject_cast<QVBoxLayout*>(layout()))
			box->insertWidget(index, row);
		else
			layout()->addWidget(row);
		return row;
	}

	void XRay2D3DRegistrationInitializationKeyPointsController::addKeyPoint()
	{
		XRay2D3DRegistrationInitializationKeyPoints* kp = keyPoints();
		if (!kp)
			return;
		// Placement begins at the first shot; from there onShotKeypointsSet() leads through the
		// others.
		kp->regAlg()->shotsWithGeom().setFocus(0);
		setAnnotationsVisible(true);
		m_hideAnnotationsButton->setText("Hide annotations");
		const std::string name = nextName();
		// The name is drawn before this check and a number is not handed back on a clash. If "1"
		// was typed earlier and the counter is 0, the next automatic add fails with "1" and the
		// one after it gets "2".
		const auto existing = rows();
		for (KeyPointWidgetInternal* row : existing)
			if (row->name() == name)
			{
				LOG_ERROR(kCategory, "Key already present");
				return;
			}
		insertRow(name, int(existing.size()));
		m_nameField->clear();
	}

	void XRay2D3DRegistrationInitializationKeyPointsController::loadAnnotations()
	{
		XRay2D3DRegistrationInitializationKeyPoints* kp = keyPoints();
		AnnotationModel* model = m_mainWindow.annotationModel();
		if (!kp || !model)
			return;
		XRay2D3DRegistrationAlgorithm& reg = *kp->regAlg();
		const auto volumeAnnotations = model->getAnnotations(&reg.volumes(), true);
		const auto shotAnnotations = model->getAnnotations(&reg.shotsWithGeom(), true);
		if (volumeAnnotations.empty() && shotAnnotations.empty())
		{
			LOG_ERROR(kCategory, "Could not load points from empty annotation lists.");
			return;
		}
		const int n = numShots();
		bool allShots = true;
		// A single shot needs no question. With several, "No" or an unset function leaves out the
		// 2-D points altogether; the row is still made and any volume point is still imported.
		if (n > 1)
			allShots = askImportIntoAllShots ? askImportIntoAllShots() : false;
		// Annotations pair up by position in their lists. Three in the shots and two in the volume
		// give three rounds, the last with a shot point only. An annotation that is not a GlPoint
		// casts to null but still uses up its position.
		const size_t count = std::max(volumeAnnotations.size(), shotAnnotations.size());
		for (size_t k = 0; k < count; ++k)
		{
			auto* shotPoint = k < shotAnnotations.size() ? dynamic_cast<GlPoint*>(shotAnnotations[k]) : nullptr;
			auto* volumePoint = k < volumeAnnotations.size() ? dynamic_cast<GlPoint*>(volumeAnnotations[k]) : nullptr;
			if (!shotPoint && !volumePoint)
				continue;
			setAnnotationsVisible(true);
			m_hideAnnotationsButton->setText("Hide annotations");
			(void)nextName();
			const std::string name = shotPoint ? shotPoint->name() : volumePoint->name();
			// An imported name passes the rule of typed names: it becomes part of parameter keys, where a
			// "/" would open a block of its own.
			if (!isValidKeyName(name))
			{
				LOG_ERROR(kCategory, "Annotation '" << name << "' skipped: a key name holds ASCII letters and digits only");
				continue;
			}
			const auto existing = rows();
			// Unlike an invalid name, which skips one round, a name already in use ends the
			// import; keys made in earlier rounds stay.
			if (std::any_of(existing.begin(), existing.end(), [&](auto* r) { return r->name() == name; }))
			{
				LOG_ERROR(kCategory, "Key already present");
				return;
			}
			KeyPointWidgetInternal* row = insertRow(name, int(existing.size()));
			if (volumePoint)
			{
				row->createVolumePoint();
				if (!volumePoint->points().empty())
				{
					// Only the first point of the annotation counts. It goes to the store, which
					// owns the position, and to the row, which draws it.
					const Eigen::Vector3d p = volumePoint->points().front();
					kp->setVolumeKeyPoint(name, p);
					row->setVolumePoint(p);
				}
				volumePoint->setVisible(false);
			}
			if (shotPoint && allShots)
			{
				// The one 2-D annotation is copied to each shot at the same coordinates, as a
				// start for adjusting it shot by shot.
				for (int j = 0; j < n; ++j)
				{
					row->createShotPoint(j);
					if (!shotPoint->points().empty())
					{
						const Eigen::Vector3d p = shotPoint->points().front();
						kp->setShotKeyPoint(j, name, p);
						row->setShotPoint(j, p);
					}
				}
				shotPoint->setVisible(false);
			}
			m_nameField->clear();
		}
	}

	void XRay2D3DRegistrationInitializationKeyPointsController::updateWidget()
	{
		XRay2D3DRegistrationInitializationKeyPoints* kp = keyPoints();
		if (!kp)
		{
			LOG_ERROR(kCategory, "Keypoints initialization mis-constructed");
			return;
		}
		const int n = numShots();
		// The union over the shots and the volume: a key with a point in just one of them still
		// gets its row.
		std::set<std::string> names;
		for (const auto& map : kp->shotKeyPoints())
			for (const auto& [name, parameter] : map)
				names.insert(name);
		for (const auto& [name, parameter] : kp->volumeKeyPoints())
			names.insert(name);

		std::vector<KeyPointWidgetInternal*> doomed;
		int kept = 0;
		// erase() both tests and consumes a name, so what remains in the set lacks a row. With A,
		// B, C stored and rows A and D, D is doomed, B and C remain, and they are inserted at 1
		// and 2. A second row of the same name would be doomed too.
		for (KeyPointWidgetInternal* row : rows())
		{
			if (names.erase(row->name()) == 0)
				doomed.push_back(row);
			else
				++kept;
		}
		for (KeyPointWidgetInternal* row : doomed)
			delete row;
		for (const std::string& name : names)
		{
			// The set hands out names in string order, so "10" comes before "2".
			insertRow(name, kept++);
			// Only the canonical decimal form of an int moves the counter ("007", "12abc", "+5" do not).
			try
			{
				size_t used = 0;
				// stoll() throws for "abc" and for numbers beyond long long; such names leave the
				// counter as it is. With the counter at 3, a restored "7" raises it to 7 and the
				// next automatic name is "8".
				const long long value = std::stoll(name, &used);
				if (used == name.size() && value >= 0 && value <= std::numeric_limits<int>::max() &&
					std::to_string(value) == name && value > m_keyPointCounter)
					m_keyPointCounter = int(value);
			}
			catch (const std::exception&)
			{
			}
		}

		const auto& shotMaps = kp->shotKeyPoints();
		const auto& volumeMap = kp->volumeKeyPoints();
		for (KeyPointWidgetInternal* row : rows())
		{
			for (int i = 0; i < n; ++i)
			{
				const bool stored = size_t(i) < shotMaps.size() && shotMaps[size_t(i)].count(row->name()) > 0;
				if (stored)
					row->setShotPoint(i, shotMaps[size_t(i)].at(row->name())->value());
				else
					row->removeShotPoint(i);
			}
			// A loop of its own, after the points of all shots are in place: an epipolar line in
			// one shot derives from the point in another.
			for (int i = 0; i < n; ++i)
			{
				row->updateShotRay(i);
				row->updateProjectionLine(i);
				row->updateEpipolarLinesIn(i);
			}
			if (auto it = volumeMap.find(row->name()); it != volumeMap.end())
				row->setVolumePoint(it->second->value());
			else
				row->removeVolumePoint();
		}
	}

	void XRay2D3DRegistrationInitializationKeyPointsController::onShotKeypointsSet(int shot)
	{
		XRay2D3DRegistrationInitializationKeyPoints* kp = keyPoints();
		if (!kp)
			return;
		const int n = numShots();
		// Wraps round, so the last of three shots (2) leads to 0. Only this one neighbour is
		// considered. With a single shot, next equals shot, the second loop finds nothing
		// unsettled and the focus stays.
		const int next = (shot + 1) % n;
		const auto all = rows();
		for (KeyPointWidgetInternal* row : all)
			if (!row->settled(shot))
				return;
		for (KeyPointWidgetInternal* row : all)
			if (!row->settled(next))
			{
				kp->regAlg()->shotsWithGeom().setFocus(next);
				return;
			}
	}

	void XRay2D3DRegistrationInitializationKeyPointsController::setAnnotationsVisible(bool visible)
	{
		// updateVisibility() is passed no value, so the flag has to hold the new state before the
		// rows are asked.
		m_annotationsVisible = visible;
		for (KeyPointWidgetInternal* row : rows())
			row->updateVisibility();
		m_view.requestUpdate();
		for (GUI::View* v : m_viewGroup.views())
			v->requestUpdate();
	}

	void XRay2D3DRegistrationInitializationKeyPointsController::toggleAnnotations()
	{
		// The label names the next action and is chosen from the old state, hence before the call
		// below changes the flag.
		m_hideAnnotationsButton->setText(m_annotationsVisible ? "Show annotations" : "Hide annotations");
		setAnnotationsVisible(!m_annotationsVisible);
	}

	void XRay2D3DRegistrationInitializationKeyPointsController::clearAll()
	{
		for (KeyPointWidgetInternal* row : rows())
		{
			row->clearKeyPoint();
			// The row lives on until the event loop runs, so updateWidget() below still meets it
			// and deletes it at once if its name has left the store. Qt then drops the pending
			// deletion.
			row->deleteLater();
		}
		onSceneChanged();
	}

	void XRay2D3DRegistrationInitializationKeyPointsController::afterInitialization()
	{
		for (KeyPointWidgetInternal* row : rows())
			row->updateShotRays();
	}

	void XRay2D3DRegistrationInitializationKeyPointsController::onSceneChanged() { updateWidget(); }
}
