#pragma once

#include "host/core/Signal.h"
#include "host/gui/DataDisplayHandler.h"

#include <memory>
#include <set>
#include <unordered_map>

namespace Ostrelan::CT
{
	class ConeBeamGeometryVisualisation;

	/// Shows cone-beam projection sets in the display's views: in 2-D views of frames the set joins the
	/// slice's images; in 3-D views one geometry visualisation per set (shared by all its 3-D views) draws
	/// the acquisition. 3-D views get the cone-beam options panel, 2-D views the host's 2-D options panel.
	class ConeBeamDataDisplayHandler : public DataDisplayHandler, public SignalReceiver
	{
	public:
		ConeBeamDataDisplayHandler();
		~ConeBeamDataDisplayHandler() override;
		ConeBeamDataDisplayHandler(const ConeBeamDataDisplayHandler&) = delete;
		ConeBeamDataDisplayHandler& operator=(const ConeBeamDataDisplayHandler&) = delete;

		bool handlesType(const Data* data) const override;
		bool canBeShownInView(const Data* data, const GUI::View& view) const override;
		void show(Data* data, GUI::View& view) override;
		void hide(Data* data, GUI::View& view) override;
		void onViewDeleted(GUI::View& view) override;
		std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) override;
		/// The frame's acquisition angle: the direction of its source around the z axis through the world
		/// origin, in degrees from the x axis ("angle 30.0°"); empty when the frame has no source position.
		std::string frameCaption(const Data* data, int frame) const override;

		/// The visualisation of a shown set (null before its first show in a 3-D view), and the views the
		/// handler has shown it in.
		ConeBeamGeometryVisualisation* visualisation(const Data* data) const;
		std::set<GUI::View*> views(const Data* data) const;

	private:
		struct Entry
		{
			std::unique_ptr<ConeBeamGeometryVisualisation> visualisation;
			std::set<GUI::View*> views;
		};
		void onConeBeamDataDeleted(Data* data);

		std::unordered_map<const Data*, Entry> m_entries;
	};
}
