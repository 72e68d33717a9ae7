// What the plug-in's catalogue entries need as data, in words, so that a refusal to open one and a
// greyed menu entry tell the user what to select instead. The texts follow the entries' own fitness tests.

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/gui/DataNeeds.h"
#include "ct/io/ConvertToConeBeamData.h"
#include "ct/registry/GuiRegistrations.h"

#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImageSet.h"

#include <map>

namespace Ostrelan::CT
{
	namespace
	{
		// Yields null both for a null pointer and for data that is not an image set, so the tests
		// below can use it as a type check and a null check in one.
		const SharedImageSet* asSet(const Data* d) { return dynamic_cast<const SharedImageSet*>(d); }

		// The cast comes first in the chain: it stops a null entry before d->kind() is called on
		// it.
		bool isXRaySet(const Data* d) { return asSet(d) && d->kind() == Data::ImageSet && d->modality() == Data::XRay; }

		// isXRaySet has already shown that the cast succeeds, so the dereference never meets a
		// null pointer.
		bool isConeBeamSet(const Data* d) { return isXRaySet(d) && Utils::isConeBeamData(*asSet(d)); }

		/// What is wrong with the selected projection sets, in words; "" when a cone-beam set is there.
		std::string projectionDetail(const std::vector<Data*>& selected)
		{
			// This pass covers the whole selection before the next one starts, so the order of
			// selection does not matter: plain X-ray frames followed by a cone-beam set still give
			// "".
			for (const Data* d : selected)
				if (isConeBeamSet(d))
					return "";
			for (const Data* d : selected)
				if (isXRaySet(d))
					return "; the selected X-ray frames carry no acquisition geometry";
			// Nothing selected, or no X-ray set among it: the stated need says enough by itself.
			return "";
		}

		const std::string kProjections = "one cone-beam projection set (X-ray frames with their acquisition geometry)";

		// A detail is either empty or starts with "; ", so callers append it directly, without
		// testing it or adding a separator.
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
					// The components may hold no such metadata, hence the null test before i0 is
					// read.
					const auto* metadata = asSet(d)->components().get<ConeBeamMetadata>();
					// The comparison is exact: only an i0 of 0 marks line integrals, and a tiny
					// positive value adds no note.
					if (metadata && metadata->i0() == 0.0)
						text += "; the selected set holds line integrals (its \"i0\" is 0)";
					// The first cone-beam set decides; the i0 of a further one is not looked at.
					return text;
				}
			// Reached only without a cone-beam set, so the detail can only be the note on missing
			// geometry or "".
			return text + projectionDetail(selected);
		}

		std::string volumeForSimulation(const std::vector<Data*>& selected)
		{
			std::string text = "one CT volume, optionally with one set of X-ray reference projections";
			// One volume of another modality is enough for the note, even when a CT volume is
			// selected beside it.
			for (const Data* d : selected)
				if (asSet(d) && (d->kind() == Data::Volume || d->kind() == Data::VolumeSet) && d->modality() != Data::CT)
					return text + "; the selected volume is not marked as CT";
			return text;
		}

		// The text does not depend on the selection; the unnamed parameter is there so that the
		// function fits the table's Explain signature.
		std::string xrayImages(const std::vector<Data*>&) { return "one single-channel X-ray image or set of X-ray frames"; }

		/// Why a selected volume does not count as one, or "".
		std::string volumeDetail(const std::vector<Data*>& selected)
		{
			for (const Data* d : selected)
				if (asSet(d) && (d->kind() == Data::Volume || d->kind() == Data::VolumeSet) && d->modality() != Data::CT)
					return "; the selected volume is not marked as CT";
			return "";
		}

		std::string noData(const std::vector<Data*>&) { return "no selection, as it makes its own data"; }

		std::string framesToConvert(const std::vector<Data*>& selected)
		{
			std::string text = "one or more image sets of X-ray frames and nothing else, either frames that are not cone-beam projections "
							   "yet or a cone-beam set marked \"original\"";
			// An empty reason means that the set raises no objection. The first set with a reason
			// ends the search, and data that is no image set is passed over, leaving it to
			// "nothing else" in the text.
			for (const Data* d : selected)
				if (const SharedImageSet* set = asSet(d))
					if (const std::string reason = ConvertToConeBeamData::notFramesReason(*set); !reason.empty())
						return text + "; a selected set cannot be converted: " + reason;
			// Only for a single selection, as "the selected set" would not say which of several is
			// meant. The size test also guards front() against an empty selection.
			if (selected.size() == 1 && isConeBeamSet(selected.front()))
				text += "; the selected set is cone-beam data already";
			return text;
		}

		std::string severalProjections(const std::vector<Data*>& selected)
		{
			return "at least two cone-beam projection sets (X-ray frames with their acquisition geometry) and nothing else" +
				   projectionDetail(selected);
		}

		std::string projectionPair(const std::vector<Data*>& selected)
		{
			return "two cone-beam projection sets of the same number of frames, the first giving its geometry to the second" +
				   projectionDetail(selected);
		}

		std::string images2D(const std::vector<Data*>&) { return "one single-channel 2-D image or set of 2-D frames"; }

		std::string imageSet(const std::vector<Data*>&) { return "one image set (a volume or a set of frames)"; }

		std::string ctVolume(const std::vector<Data*>& selected) { return "one CT volume" + volumeDetail(selected); }

		std::string volumeAndProjections(const std::vector<Data*>& selected)
		{
			// Both notes can appear, the volume's first: a non-CT volume selected with plain X-ray
			// frames gets one for each.
			return "one CT volume and " + kProjections + volumeDetail(selected) + projectionDetail(selected);
		}

		std::string shotsAndVolume(const std::vector<Data*>& selected)
		{
			// Only the volume is examined here; an unfitting X-ray selection gets the general text
			// without a note.
			return "one X-ray image or set of X-ray shots and one CT volume" + volumeDetail(selected);
		}

		std::string eosPair(const std::vector<Data*>& selected)
		{
			return "one CT volume and one set of exactly two images (the two views)" + volumeDetail(selected);
		}

		std::string volumeAndScan(const std::vector<Data*>& selected)
		{
			return "one CT volume and " + kProjections + " of at least one frame" + volumeDetail(selected) + projectionDetail(selected);
		}

		std::string mesh(const std::vector<Data*>&) { return "one surface mesh"; }

		std::string meshAndShots(const std::vector<Data*>&) { return "one surface mesh and one X-ray image or set of X-ray shots"; }

		std::string xrayData(const std::vector<Data*>&) { return "one X-ray image or set of X-ray frames"; }

		using Explain = std::string (*)(const std::vector<Data*>&);
		const std::map<std::string, Explain>& table()
		{
			// Built once, on the first call. The keys are full entry ids and must match exactly;
			// an entry without a row gets no explanation.
			static const std::map<std::string, Explain> rows = {
				{"CT.ConeBeamCalibration", rawProjections},
				{"CT.Reconstruction", projectionsAndVolume},
				{"CT.GeometrySelfCalibration", projectionsAndVolume},
				{"CT.AutoFocusMotionCompensationAlgorithm", projectionsOnly},
				{"CT.ConeBeamGeometryAlgorithm", projectionsOnly},
				{"CT.ConeBeamGeometry", projectionsOnly},
				{"CT.ConeBeamSimulation", volumeForSimulation},
				{"CT.ProjectionPreProcessing", xrayImages},
				{"CT.ConeBeamReconLoaderExtra", noData},
				{"CT.SheppLogan", noData},
				{"CT.ConvertToConeBeamData", framesToConvert},
				{"CT.CombineConeBeamData", severalProjections},
				{"CT.CopyConeBeamGeometryAlgorithm", projectionPair},
				{"CT.RadonTransform", images2D},
				{"CT.BeamHardeningCompensation", projectionsOnly},
				{"CT.MetalArtifactReduction", projectionsAndVolume},
				{"CT.RingArtifactReduction", imageSet},
				{"CT.HUCalibration", ctVolume},
				{"CT.CBCTPostProcessing", volumeAndProjections},
				{"CT.Gl2D3DRegistration", shotsAndVolume},
				{"CT.Eos2D3DRegistration", eosPair},
				{"CT.XRay2D3DRegistration", volumeAndScan},
				{"CT.SyntheticCTFromMesh", mesh},
				{"CT.Mesh2D3DRegistration", meshAndShots},
				{"CT.GridBasedDistortionCorrection", xrayData},
				{"CT.ProjectionMatrixIoAlgorithm", projectionsOnly},
			};
			return rows;
		}

		// Nothing refers to this object by name: it exists for its constructor, which registers
		// the lambda that hands explainDataNeeds to the main window.
		const GuiRegistrations::Entry dataNeeds("Ostrelan.CT.DataNeeds", [] { MainWindowBase::setDataNeedsSource(explainDataNeeds); });
	}

	// The id picks a function from the table, and that function words the answer from the current
	// selection. For example, "CT.HUCalibration" with one non-CT volume gives "one CT volume; the
	// selected volume is not marked as CT".
	std::string explainDataNeeds(const std::string& id, const std::vector<Data*>& selected)
	{
		// find rather than operator[], which would insert a row for an unknown id and does not
		// compile on a const map.
		const auto it = table().find(id);
		return it == table().end() ? std::string() : it->second(selected);
	}
}
