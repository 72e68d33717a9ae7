/*
 * Keeps an entry in m_entries for each cone-beam set it has been asked to show, with the views the
 * set is in and an optional geometry visualisation. show() makes the entry, then puts the set into
 * a slice's image list or the visualisation into a 3-D view; hide() undoes this for one view and
 * leaves the entry in place. The entries hold plain view pointers, so a closing view has to be
 * reported to onViewDeleted(). Options panels are built on request, and only for a view recorded
 * in the entry.
 */
#include "ct/gui/ConeBeamDataDisplayHandler.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDisplayOptions.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/GeometryUtils.h"
#include "ct/gui/ConeBeamGeometryVisualisation.h"
#include "ct/gui/HostDisplayValues.h"
#include "host/gui/DisplayBase.h"
#include "host/gui/DisplayOptions2dWidget.h"
#include "host/gui/View.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImageSet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace Ostrelan::CT
{
	namespace
	{
		/// The options panel of one cone-beam set in one 3-D view. It edits the set's display options
		/// directly and asks the display to redraw after every edit, also when the value did not change
		/// (the component may have been changed elsewhere while the panel was open).
		class ConeBeamDisplayOptionsWidget : public QWidget
		{
		public:
			// The lambdas keep plain pointers to the options component and the display, so both
			// must outlive the panel. Each control gets its value before its signal is connected,
			// so that filling the panel does not count as an edit.
			ConeBeamDisplayOptionsWidget(SharedImageSet& set, GUI::DisplayBase& display, GUI::View& /*view*/)
			{
				auto* layout = new QVBoxLayout(this);
				layout->addWidget(new QLabel(tr("Render Mode:"), this));
				auto* mode = new QComboBox(this);
				mode->setObjectName("renderMode3d");
				// The index is cast to and from RenderMode3d, so the labels must stay in the order
				// of that enumeration.
				for (const char* label : {"Off", "Outline", "Trajectory", "Image", "Selection", "Everything", "Images"})
					mode->addItem(tr(label));
				layout->addWidget(mode);

				// A set without display options gets a component here, so the lambdas below can
				// use the pointer without testing it.
				ConeBeamDisplayOptions* options = set.components().get<ConeBeamDisplayOptions>();
				if (!options)
					options = set.components().add(std::make_unique<ConeBeamDisplayOptions>(set));
				GUI::DisplayBase* shown = &display;
				mode->setCurrentIndex(int(options->p_renderMode3d.value()));
				QObject::connect(mode, &QComboBox::currentIndexChanged, mode, [options, shown](int index) {
					options->p_renderMode3d = ConeBeamDisplayOptions::RenderMode3d(index);
					shown->update();
				});

				if (sourcePointsPossible(set))
				{
					auto* source = new QCheckBox(tr("Show source points"), this);
					source->setObjectName("renderSource");
					source->setChecked(options->p_renderSource);
					QObject::connect(source, &QCheckBox::clicked, source, [options, shown](bool on) {
						options->p_renderSource = on;
						shown->update();
					});
					layout->addWidget(source);
				}

				layout->addWidget(new QLabel(tr("Opacity:"), this));
				auto* opacity = new QDoubleSpinBox(this);
				opacity->setObjectName("sliceOpacity");
				opacity->setMinimum(0.0);
				opacity->setMaximum(1.0);
				opacity->setSingleStep(0.1);
				// The range is set first, so a stored opacity outside it is shown clamped, 1.5 as
				// 1.0, while the option keeps its value until the box is edited.
				opacity->setValue(options->p_sliceOpacity);
				QObject::connect(opacity, &QDoubleSpinBox::valueChanged, opacity, [options, shown](double value) {
					options->p_sliceOpacity = value;
					shown->update();
				});
				layout->addWidget(opacity);
			}

		private:
			/// Source points are drawn for every geometry but a fan-beam one.
			static bool sourcePointsPossible(SharedImageSet& set)
			{
				const auto* metadata = set.components().get<ConeBeamMetadata>();
				if (!metadata)
					return false;
				// A legacy geometry carries its own fan-beam flag. Otherwise the detector's
				// curvature decides, and a set without a detector component counts as not
				// fan-beam.
				if (metadata->usingLegacyGeometry())
					return !metadata->geometry().m_useFanBeam;
				const auto* detector = DetectorPropertiesDataComponent::get(set);
				return !(detector && detector->p_curvature == DetectorPropertiesDataComponent::FANFLAT);
			}
		};

		/// The data as an image set when it carries cone-beam metadata (of any modality), else null.
		SharedImageSet* coneBeamSetOf(const Data* data)
		{
			// A null pointer passes the cast as null, so callers need no test of their own. The
			// const is cast away because one helper serves both the const queries and the callers
			// that need a set they can change.
			auto* set = dynamic_cast<SharedImageSet*>(const_cast<Data*>(data));
			return set && set->components().get<ConeBeamMetadata>() ? set : nullptr;
		}
	}

	// Constructor and destructor are defined here because the header only forward-declares the
	// visualisation, and the unique_ptr in Entry needs the complete type to delete it.
	ConeBeamDataDisplayHandler::ConeBeamDataDisplayHandler() = default;

	ConeBeamDataDisplayHandler::~ConeBeamDataDisplayHandler()
	{
		// Visualisations go before the connections to the data end (the receiver base goes after).
		for (auto& [data, entry] : m_entries)
			if (entry.visualisation)
				for (GUI::View* view : entry.views)
					if (HostDisplay::isVolumeView(*view))
						view->glView()->removeObject(entry.visualisation.get());
		m_entries.clear();
	}

	bool ConeBeamDataDisplayHandler::handlesType(const Data* data) const
	{
		return coneBeamSetOf(data) != nullptr;
	}

	bool ConeBeamDataDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
	{
		if (!data || !handlesType(data))
			return false;
		if (HostDisplay::isVolumeView(view))
			return true;
		if (const GlSliceView* slice = HostDisplay::sliceView(view))
			return !slice->slice().showsVolumeSlice();
		return false;
	}

	void ConeBeamDataDisplayHandler::show(Data* data, GUI::View& view)
	{
		SharedImageSet* set = coneBeamSetOf(data);
		if (!set)
			return;
		auto found = m_entries.find(data);
		if (found == m_entries.end())
		{
			// Connected only when the entry is made. As hide() keeps the entry, showing the set
			// again does not connect a second time, and the deletion handler runs once.
			found = m_entries.emplace(data, Entry()).first;
			data->signalDeleted.connect(this, &ConeBeamDataDisplayHandler::onConeBeamDataDeleted);
		}
		Entry& entry = found->second;
		if (entry.views.count(&view))
			return;
		if (GlSliceView* sliceView = HostDisplay::sliceView(view))
		{
			GlSlice& slice = sliceView->slice();
			if (slice.showsVolumeSlice())
				return;
			// The list is copied, extended and set back as a whole. A set that is already among
			// the slice's images is not added again.
			GlSlice::DataList list = slice.data();
			if (std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.first == data; }))
				return;
			list.emplace_back(set, &LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set));
			slice.setData(list);
			entry.views.insert(&view);
		}
		else if (HostDisplay::isVolumeView(view))
		{
			// The entry owns the visualisation and the views only get its plain pointer, so it
			// must be taken out of the views before the entry is erased.
			if (!entry.visualisation)
				entry.visualisation = std::make_unique<ConeBeamGeometryVisualisation>(*set);
			view.glView()->addObject(entry.visualisation.get());
			entry.views.insert(&view);
		}
	}

	void ConeBeamDataDisplayHandler::hide(Data* data, GUI::View& view)
	{
		auto found = m_entries.find(data);
		if (found == m_entries.end() || !found->second.views.count(&view))
			return;
		Entry& entry = found->second;
		if (GlSliceView* sliceView = HostDisplay::sliceView(view))
		{
			GlSlice& slice = sliceView->slice();
			if (slice.showsVolumeSlice())
				return;
			GlSlice::DataList list = slice.data();
			// The other images keep their order, and the slice is set anew only when an image of
			// this set was really dropped.
			GlSlice::DataList kept;
			for (const auto& p : list)
				if (p.first != data)
					kept.push_back(p);
			if (kept != list)
			{
				slice.setData(kept);
				entry.views.erase(&view);
			}
		}
		else if (HostDisplay::isVolumeView(view))
		{
			// Only this view lets go of the visualisation; the object stays alive for the set's
			// other 3-D views and for a later show().
			view.glView()->removeObject(entry.visualisation.get());
			entry.views.erase(&view);
		}
	}

	void ConeBeamDataDisplayHandler::onViewDeleted(GUI::View& view)
	{
		// The destructor and the deletion handler dereference the recorded views, so a pointer to
		// a closed view must not stay in any entry.
		for (auto& [data, entry] : m_entries)
			entry.views.erase(&view);
	}

	std::unique_ptr<QWidget> ConeBeamDataDisplayHandler::createDisplayOptionsWidget(
		Data* data, GUI::DisplayBase& display, GUI::View& view)
	{
		auto found = m_entries.find(data);
		if (found == m_entries.end() || !found->second.views.count(&view))
			return nullptr;
		SharedImageSet* set = coneBeamSetOf(data);
		if (!set)
			return nullptr;
		if (HostDisplay::sliceView(view))
		{
			auto widget = std::make_unique<DisplayOptions2dWidget>(&display, &view, nullptr);
			widget->setDisplayOptions(&LazyInstantiatedDataComponent<DisplayOptions2d>::get(*set), set);
			return widget;
		}
		if (HostDisplay::isVolumeView(view))
			return std::make_unique<ConeBeamDisplayOptionsWidget>(*set, display, view);
		return nullptr;
	}

	ConeBeamGeometryVisualisation* ConeBeamDataDisplayHandler::visualisation(const Data* data) const
	{
		auto found = m_entries.find(data);
		return found == m_entries.end() ? nullptr : found->second.visualisation.get();
	}

	std::set<GUI::View*> ConeBeamDataDisplayHandler::views(const Data* data) const
	{
		auto found = m_entries.find(data);
		return found == m_entries.end() ? std::set<GUI::View*>() : found->second.views;
	}

	void ConeBeamDataDisplayHandler::onConeBeamDataDeleted(Data* data)
	{
		auto found = m_entries.find(data);
		if (found == m_entries.end())
			return;
		// A destroyed visualisation must never stay in a view, whoever deletes the data.
		if (found->second.visualisation)
			for (GUI::View* view : found->second.views)
				if (HostDisplay::isVolumeView(*view))
					view->glView()->removeObject(found->second.visualisation.get());
		m_entries.erase(found);
	}

	std::string ConeBeamDataDisplayHandler::frameCaption(const Data* data, int frame) const
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(data);
		if (!set || frame < 0 || frame >= set->size() || !set->components().get<ConeBeamMetadata>())
			return {};
		const Eigen::Vector3d source = GeometryUtils::sourcePositionWorld(*set, frame);
		// A source on the z axis has no direction around it: atan2(0, 0) would give 0 and caption
		// the frame with an angle it does not have.
		if (!source.allFinite() || source.head<2>().norm() < 1e-9)
			return {};
		char text[48];
		// A source at (0, 500, 20) gives atan2(500, 0), so "angle 90.0°"; one at (-300, -300, 0)
		// gives "angle -135.0°". The result lies between -180 and 180, so the longest text fits
		// the buffer easily.
		std::snprintf(text, sizeof text, "angle %.1f\u00b0", std::atan2(source.y(), source.x()) * 180.0 / std::numbers::pi);
		return text;
	}
}
