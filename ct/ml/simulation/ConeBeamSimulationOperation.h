#pragma once

#include "host/ml/AdvancedParameter.h"
#include "host/ml/Operation.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;
	class ConeBeamSimulation;
	class GlCBCTProjector;

	/// Turns a training sample holding a CT volume into simulated X-ray projections.
	///
	/// A legacy parametric cone-beam geometry (a preset of the cone-beam simulation, then the detector size
	/// and rotation, and the iso-centre with its offsets) is placed around the volume V: the first active,
	/// non-target 3-D image element. V, shifted so that its smallest value is 0, is forward-projected on
	/// the GPU into "num_frames" float frames of "width" × "height" pixels (line integrals, or intensities
	/// exp(−p / max p) when "log_converted_projections" is false). With the same geometry every further
	/// active 3-D image element is projected as well (label maps as one unsigned-char mask channel per
	/// entry of "label_values", other volumes like V), every active 3-D key-point element is projected onto
	/// each frame's detector, and a per-frame direction field is added when "direction_field_name" is set.
	/// The results replace their inputs ("replace") or join them under the input's name + "_xray".
	///
	/// A failure throws `OperationException` with a fixed text and leaves the item as it was: the item is
	/// written only after every step has succeeded. Needs the GL context current on the calling thread;
	/// one call at a time per operation. The GPU projector is made once and reused for every sample; it
	/// works only on the sets of the call that uses it.
	class ConeBeamSimulationOperation : public ML::Operation
	{
	public:
		ConeBeamSimulationOperation();
		~ConeBeamSimulationOperation() override;

		using ML::Operation::process;
		void process(ML::DataItem& item) override;

		/// How many projectors the operation has made so far (1 after any number of successful samples).
		int projectorsMade() const { return m_projectorsMade; }

		/// The direction field of one frame of the geometry: 12 channels from the rotation part of the
		/// frame's model matrix (each column's first two components, the second negated, normalised by the
		/// column's length, then their double-angle forms; channels 8–9 from column 2, 10–11 from column 1).
		static std::vector<float> directionField(const ConeBeamGeometry& geometry, int frame, int numFrames);

		ML::AdvancedParameter<std::vector<int>> p_labelValues{"label_values", {1}, this, ML::ParamRequired::No};
		ML::AdvancedParameter<double> p_detSizeY{"det_size_y", 500.0, this, ML::ParamRequired::No, "detSizeY"};
		ML::AdvancedParameter<double> p_detSizeX{"det_size_x", 500.0, this, ML::ParamRequired::No, "detSizeX"};
		ML::AdvancedParameter<bool> p_detSizeYIsRelative{"detSizeY_is_relative", false, this, ML::ParamRequired::No};
		ML::AdvancedParameter<Eigen::Vector3d> p_offsetTrans{"offset_trans", Eigen::Vector3d::Zero(), this, ML::ParamRequired::No};
		ML::AdvancedParameter<Eigen::Vector3d> p_offsetRot{"offset_rot", Eigen::Vector3d::Zero(), this, ML::ParamRequired::No};
		ML::AdvancedParameter<double> p_detRotation{"det_rotation", 0.0, this, ML::ParamRequired::No};
		ML::AdvancedParameter<int> p_simulationPreset{"simulation_preset", 4, this, ML::ParamRequired::No};
		ML::AdvancedParameter<int> p_numFrames{"num_frames", 1, this, ML::ParamRequired::No};
		ML::AdvancedParameter<int> p_width{"width", 512, this, ML::ParamRequired::No};
		ML::AdvancedParameter<int> p_height{"height", 512, this, ML::ParamRequired::No};
		ML::AdvancedParameter<bool> p_replace{"replace", true, this, ML::ParamRequired::No};
		ML::AdvancedParameter<bool> p_logConvertedProjections{"log_converted_projections", true, this, ML::ParamRequired::No};
		ML::AdvancedParameter<std::string> p_directionFieldName{"direction_field_name", "", this, ML::ParamRequired::No};
		ML::AdvancedParameter<std::string> p_keypointsFieldName{"keypoints_field_name", "", this, ML::ParamRequired::No};

	private:
		/// Projects the volume set, shifted by its minimum, into the projection set; turns the result into
		/// intensities when log-converted projections are not wanted.
		void projectVolume(const SharedImageSet& volume, SharedImageSet& projections);
		/// The projector, made on first use on sets of the operation's own.
		GlCBCTProjector& projector();

		// The steps of `process`, in their order.
		/// The volume: name and element of the first active, non-target image element whose current image
		/// is 3-D; none when there is no such element.
		std::pair<std::string, const ML::ImageElement*> findVolume(const ML::DataItem& item) const;
		/// The iso-centre from the one-point key-point element "keypoints_field_name" names, if any.
		std::optional<Eigen::Vector3d> isoCentreFromKeypoints(const ML::DataItem& item) const;
		/// Refuses no frames, an empty frame size, and no label values where a label map is to be projected.
		void refuseSettingsThatMakeNothing(const ML::DataItem& item, const ML::ImageElement* volumeElement) const;
		/// The legacy geometry of a cone-beam simulation around the volume: preset, detector, iso-centre.
		void placeGeometry(ConeBeamSimulation& simulation, const SharedImageSet& volume,
						   const std::optional<Eigen::Vector3d>& isoCentre) const;
		/// The empty X-ray frames with the geometry.
		std::unique_ptr<SharedImageSet> makeXraySet(const ConeBeamGeometry& geometry) const;
		/// One 12-channel direction field per frame.
		std::unique_ptr<ML::DataElement> directionFieldElement(const ConeBeamGeometry& geometry) const;
		/// Projects every further active 3-D element with the X-ray set's geometry into the output.
		void projectFurtherElements(const ML::DataItem& item, const ML::ImageElement* volumeElement, SharedImageSet& xray,
									const std::string& suffix, ML::DataItem& output);
		/// One unsigned-char mask channel per label value.
		std::unique_ptr<SharedImageSet> projectLabelMap(const SharedImageSet& source, const SharedImageSet& xray);
		std::unique_ptr<SharedImageSet> projectFurtherVolume(const SharedImageSet& source, const SharedImageSet& xray);
		/// The key points on each frame's detector (2-D, z = 0).
		std::unique_ptr<ML::DataElement> projectKeypoints(const ML::KeypointsElement& points, SharedImageSet& xray) const;
		/// Replaces the item's elements by the output's, in the output's order.
		static void replaceInOutputOrder(ML::DataItem& item, ML::DataItem& output);

		// The projector refers to these two empty sets, never to a sample's sets: those are handed to every
		// apply and may be gone by the next call.
		std::unique_ptr<SharedImageSet> m_projectorDomain;
		std::unique_ptr<SharedImageSet> m_projectorRange;
		std::unique_ptr<GlCBCTProjector> m_projector;
		int m_projectorsMade = 0;
	};
}
