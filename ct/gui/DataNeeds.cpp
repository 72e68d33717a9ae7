// What the plug-in's main catalogue entries need as data, in words, so that a refusal to open one and a
// greyed menu entry tell the user what to select instead. The texts follow the entries' own fitness tests.

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/gui/DataNeeds.h"
#include "ct/registry/GuiRegistrations.h"

#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImageSet.h"

#include <map>

namespace Ostrelan::CT
{
	namespace
	{
		const SharedImageSet* asSet(const Data* d) { return dynamic_cast<const SharedImageSet*>(d); }

		bool isXRaySet(const Data* d) { return asSet(d) && d->kind() == Data::ImageSet && d->modality() == Data::XRay; }

		bool isConeBeamSet(const Data* d) { return isXRaySet(d) && Utils::isConeBeamData(*asSet(d)); }

		/// What is wrong with the selected projection sets, in words; "" when a cone-beam set is there.
		std::string projectionDetail(const std::vector<Data*>& selected)
		{
			for (const Data* d : selected)
				if (isConeBeamSet(d))
					return "";
			for (const Data* d : selected)
				if (isXRaySet(d))
					return "; the selected X-ray frames carry no acquisition geometry";
			return "";
		}

		const std::string kProjections = "one cone-beam projection set (X-ray frames with their acquisition geometry)";

		std::string projectionsOnly(const std::vector<Data*>& selected) { return kProjections + projectionDetail(selected); }

		std::string projectionsAndVolume(const std::vector<Data*>& selected)
		{
			return kProjections + ", optionally with one CT volume" + projectionDetail(selected);
		}

		std::string rawProjections(const std::vector<Data*>& selected)
		{
			std::string text = "one cone-beam projection set of raw intensities with an air value \"i0\"";
			for (const Data* d : selected)
				if (isConeBeamSet(d))
				{
					const auto* metadata = asSet(d)->components().get<ConeBeamMetadata>();
					if (metadata && metadata->i0() == 0.0)
						text += "; the selected set holds line integrals (its \"i0\" is 0)";
					return text;
				}
			return text + projectionDetail(selected);
		}

		std::string volumeForSimulation(const std::vector<Data*>& selected)
		{
			std::string text = "one CT volume, optionally with one set of X-ray reference projections";
			for (const Data* d : selected)
				if (asSet(d) && (d->kind() == Data::Volume || d->kind() == Data::VolumeSet) && d->modality() != Data::CT)
					return text + "; the selected volume is not marked as CT";
			return text;
		}

		std::string xrayImages(const std::vector<Data*>&) { return "one single-channel X-ray image or set of X-ray frames"; }

		using Explain = std::string (*)(const std::vector<Data*>&);
		const std::map<std::string, Explain>& table()
		{
			static const std::map<std::string, Explain> rows = {
				{"CT.ConeBeamCalibration", rawProjections},
				{"CT.Reconstruction", projectionsAndVolume},
				{"CT.GeometrySelfCalibration", projectionsAndVolume},
				{"CT.AutoFocusMotionCompensationAlgorithm", projectionsOnly},
				{"CT.ConeBeamGeometryAlgorithm", projectionsOnly},
				{"CT.ConeBeamGeometry", projectionsOnly},
				{"CT.ConeBeamSimulation", volumeForSimulation},
				{"CT.ProjectionPreProcessing", xrayImages},
			};
			return rows;
		}

		const GuiRegistrations::Entry dataNeeds("Ostrelan.CT.DataNeeds", [] { MainWindowBase::setDataNeedsSource(explainDataNeeds); });
	}

	std::string explainDataNeeds(const std::string& id, const std::vector<Data*>& selected)
	{
		const auto it = table().find(id);
		return it == table().end() ? std::string() : it->second(selected);
	}
}
