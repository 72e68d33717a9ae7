/*
 * Replaces or complements the 3-D elements of a data item with their simulated cone-beam
 * projections. The process method picks one volume, places the acquisition geometry around it,
 * projects it, and then projects the other active 3-D elements with that same geometry. Results
 * collect in a separate output item, and the input item changes only in the last step, so an error
 * raised before then leaves it as it was. One projector is created on first use and shared by all
 * projections; its interpolation flag persists between calls, so each caller sets it before
 * applying.
 */
#include "ct/ml/simulation/ConeBeamSimulationOperation.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/ProjectionUtils.h"
#include "ct/data/SparseSharedImageSet.h"
#include "ct/ml/simulation/ConeBeamSimulationExpressions.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/simulation/ConeBeamSimulation.h"
#include "host/lib/GlImage.h"
#include "host/lib/MergeChannelsAlgorithm.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/ml/DataElement.h"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		namespace ConeBeamExpr = ConeBeamSimulationExpressions;

		// Gives null for a null element as well as for one of another type, so callers need a
		// single test.
		const ML::ImageElement* asImage(const ML::DataElement* element)
		{
			return dynamic_cast<const ML::ImageElement*>(element);
		}

		bool isLabelMap(const SharedImageSet& set) { return set.modality() == Data::LabelMap; }
	}

	ConeBeamSimulationOperation::ConeBeamSimulationOperation()
		: ML::Operation("ConeBeamSimulationOperation", ML::Operation::Everything)
	{
	}

	ConeBeamSimulationOperation::~ConeBeamSimulationOperation()
	{
		// The projector was built on references to the domain and range sets, so it is destroyed
		// before them, whatever order the members are declared in.
		m_projector.reset();
	}

	GlCBCTProjector& ConeBeamSimulationOperation::projector()
	{
		if (!m_projector)
		{
			// Both sets are members because the projector is given references to them and outlives
			// this call.
			m_projectorDomain = std::make_unique<SharedImageSet>();
			m_projectorRange = Utils::makeConeBeamData();
			m_projector = std::make_unique<GlCBCTProjector>(*m_projectorDomain, *m_projectorRange);
			++m_projectorsMade;
		}
		return *m_projector;
	}

	// Describes how the three model axes appear in one frame, as twelve floats: an (a, b) pair for
	// each axis in the order 0, 1, 2, then the doubled-angle pairs in the order 0, 2, 1. Anything
	// that reads the field depends on this layout.
	std::vector<float> ConeBeamSimulationOperation::directionField(const ConeBeamGeometry& geometry, int frame, int numFrames)
	{
		const Eigen::Matrix4d model = geometry.modelMatrix(frame, numFrames);
		float a[3];
		float b[3];
		for (int j = 0; j < 3; ++j)
		{
			a[j] = float(model(0, j));
			b[j] = -float(model(1, j));
			const float c = float(model(2, j));
			// The length includes the third component although only the first two are returned, so
			// an axis pointing mostly along the third direction gives a short pair. A column (3,
			// 4, 0) becomes (0.6, −0.8), the second row being negated.
			const float n = a[j] * a[j] + b[j] * b[j] + c * c;
			// A zero column keeps its zeros instead of being divided by a zero length.
			if (n > 0.0f)
			{
				const float length = std::sqrt(n);
				a[j] /= length;
				b[j] /= length;
			}
		}
		// For a pair of length r at angle t this is (r² cos 2t, r² sin 2t), which is the same for
		// a direction and its opposite. The pair (0.6, −0.8) gives (−0.28, −0.96).
		auto doubleAngle = [&](int j) { return std::pair<float, float>(a[j] * a[j] - b[j] * b[j], 2.0f * a[j] * b[j]); };
		const auto [c0, s0] = doubleAngle(0);
		const auto [c2, s2] = doubleAngle(2);
		const auto [c1, s1] = doubleAngle(1);
		return {a[0], b[0], a[1], b[1], a[2], b[2], c0, s0, c2, s2, c1, s1};
	}

	void ConeBeamSimulationOperation::projectVolume(const SharedImageSet& volume, SharedImageSet& projections)
	{
		// The shift makes the smallest voxel contribute nothing along a ray: a volume that starts
		// at −1000 is projected as if it started at 0.
		const double minimum = ConeBeamExpr::setMinimum(volume);
		GlCBCTProjector& proj = projector();
		// Set on every call because projectLabelMap switches it off on the same projector.
		proj.p_interpolateInputApply = true;
		if (proj.apply(ConeBeamExpr::shiftedVolume(volume, minimum).polyWrapper(), volume, projections, nullptr) != Status::Success)
			throwOperationError("Failed to compute x-ray");
		if (p_logConvertedProjections.value())
			return;
		// Each set is scaled by its own largest line integral, so intensities of different volumes
		// do not share a scale. With a maximum of 4, an integral of 2 becomes exp(−0.5), about
		// 0.61, and the maximum itself becomes exp(−1), about 0.37.
		const double maximum = ConeBeamExpr::setMaximum(projections);
		ImageMath::Array<SharedImageSet> target(&projections);
		// Nothing attenuated anywhere: every ray keeps the full intensity (exp(−0 / 0) would be NaN).
		if (maximum == 0.0)
			target.assign(ImageMath::Scalar<double>(1.0));
		else
			target.assign(ConeBeamExpr::projectionIntensity(projections, maximum));
	}

	void ConeBeamSimulationOperation::process(ML::DataItem& item)
	{
		// Some image element, active or not.
		bool anyImage = false;
		for (const auto& [name, element] : item.elements())
			anyImage = anyImage || asImage(element.get());
		if (!anyImage)
			throwOperationError("Need at least one image element");

		const auto [volumeName, volumeElement] = findVolume(item);
		// Evaluated before the volume check, so a bad keypoints element is reported even when the
		// item has no usable volume.
		const std::optional<Eigen::Vector3d> isoCentre = isoCentreFromKeypoints(item);
		if (!volumeElement || volumeElement->batchSize() != 1)
			throwOperationError("Need at least one non-label image element");
		// This reference points into the item and stays valid only until replaceInOutputOrder pops
		// elements.
		const SharedImageSet& volume = *volumeElement->sis();
		refuseSettingsThatMakeNothing(item, volumeElement);

		ConeBeamSimulation simulation(*volume.get(-1), nullptr);
		placeGeometry(simulation, volume, isoCentre);
		const ConeBeamGeometry& geometry = simulation.geometry();
		std::unique_ptr<SharedImageSet> xray = makeXraySet(geometry);
		projectVolume(volume, *xray);

		// With an empty suffix an output takes its input's name and so displaces it; otherwise
		// "ct" stays and "ct_xray" is added.
		const std::string suffix = p_replace.value() ? "" : "_xray";
		ML::DataItem output;
		if (const std::string& field = p_directionFieldName.value(); !field.empty())
			output.set(field, directionFieldElement(geometry));
		projectFurtherElements(item, volumeElement, *xray, suffix, output);

		// The geometry metadata has to stay on the set until this point, because
		// projectFurtherElements clones the set for other images and projects keypoints with it.
		xray->components().remove<ConeBeamMetadata>();
		xray->setModalityOverride(std::nullopt);
		xray->setModality(Data::AnyModality);
		xray->uploadGl();
		output.set(volumeName + suffix, std::make_unique<ML::ImageElement>(std::shared_ptr<SharedImageSet>(std::move(xray))));
		replaceInOutputOrder(item, output);
	}

	std::pair<std::string, const ML::ImageElement*> ConeBeamSimulationOperation::findVolume(const ML::DataItem& item) const
	{
		// The first active, non-target image element whose current image is 3-D.
		for (const auto& [name, element] : item.elements())
		{
			const ML::ImageElement* image = asImage(element.get());
			// A target volume is passed over here, but projectFurtherElements still projects it if
			// it is active.
			if (!image || !isActiveField(name) || image->isTarget() || !image->sis())
				continue;
			const SharedImage* current = image->sis()->get(-1);
			if (current && current->descriptor().dimension() == 3)
				return {name, image};
		}
		return {std::string(), nullptr};
	}

	std::optional<Eigen::Vector3d> ConeBeamSimulationOperation::isoCentreFromKeypoints(const ML::DataItem& item) const
	{
		const std::string& field = p_keypointsFieldName.value();
		// Without a value, placeGeometry falls back to the volume's own position.
		if (field.empty())
			return std::nullopt;
		const auto* points = dynamic_cast<const ML::KeypointsElement*>(item.get(field));
		if (!points)
			throwOperationError("Keypoints element not found");
		const ML::KeypointSet* set = points->content().get();
		if (!set || set->numFrames() != 1)
			throwOperationError("Keypoints element must have exactly one frame");
		// The sizes are tested from the outside in, so each index used here and in the return is
		// known to exist.
		if (set->frames()[0].size() != 1)
			throwOperationError("Keypoints element must have exactly one channel");
		if (set->frames()[0][0].size() != 1)
			throwOperationError("Keypoints element must have exactly one keypoint");
		return set->frames()[0][0][0];
	}

	void ConeBeamSimulationOperation::refuseSettingsThatMakeNothing(const ML::DataItem& item, const ML::ImageElement* volumeElement) const
	{
		// Settings that would make nothing (or an empty mask) are refused before anything is made.
		if (p_numFrames.value() < 1 || p_width.value() < 1 || p_height.value() < 1)
			throwOperationError("Failed to compute x-ray");
		// An empty label list matters only if a label map is going to be projected, so the loop
		// below looks for one with the conditions projectFurtherElements uses.
		if (!p_labelValues.value().empty())
			return;
		for (const auto& [name, element] : item.elements())
		{
			const ML::ImageElement* image = asImage(element.get());
			if (image && image != volumeElement && isActiveField(name) && image->dimension() == 3 && image->sis() &&
				isLabelMap(*image->sis()))
				throwOperationError("Need at least one label value");
		}
	}

	void ConeBeamSimulationOperation::placeGeometry(ConeBeamSimulation& simulation, const SharedImageSet& volume,
													const std::optional<Eigen::Vector3d>& isoCentre) const
	{
		// Defaults and preset come first so that the explicit detector and frame settings after
		// them have the last word.
		simulation.configureDefaults();
		simulation.p_geometryPreset = ConeBeamSimulation::GeometryPreset(p_simulationPreset.value());
		ConeBeamGeometry& geometry = simulation.geometry();
		const double detSizeX = p_detSizeX.value();
		geometry.m_pars[ConeBeamGeometry::DetSizeX] = detSizeX;
		// In relative mode the height is a fraction of the width: 0.75 with a width of 400 gives
		// 300.
		geometry.m_pars[ConeBeamGeometry::DetSizeY] = p_detSizeYIsRelative.value() ? p_detSizeY.value() * detSizeX : p_detSizeY.value();
		simulation.p_frames = p_numFrames.value();
		simulation.p_width = p_width.value();
		simulation.p_height = p_height.value();
		geometry.m_pars[ConeBeamGeometry::DetRotation] = p_detRotation.value();

		Eigen::Vector3d t = isoCentre ? *isoCentre : Eigen::Vector3d(volume.matrixToWorld().block<3, 1>(0, 3));
		const Eigen::Vector3d extent = volume.get(0)->descriptor().extent();
		// The offset is a fraction of the volume's extent: 0.1 on an axis of 300 moves the centre
		// by 30. It is added without being turned by the volume's own rotation.
		t += extent.cwiseProduct(p_offsetTrans.value());
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 3>(0, 0) = Pose::eulerToMat(p_offsetRot.value());
		m.block<3, 1>(0, 3) = t;
		// The matrix m carries the origin to the isocentre t, so the inverse stored here carries t
		// back to the origin.
		geometry.setIsoMatrix(m.inverse());
	}

	std::unique_ptr<SharedImageSet> ConeBeamSimulationOperation::makeXraySet(const ConeBeamGeometry& geometry) const
	{
		std::unique_ptr<SharedImageSet> xray = Utils::makeConeBeamData();
		if (!xray)
			throwOperationError("Failed to compute x-ray");
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(*xray);
		// The geometry is copied into the set, which lets the set be projected into after the
		// simulation object is gone.
		metadata.geometry() = geometry;
		metadata.setI0(0.0);
		for (int i = 0; i < p_numFrames.value(); ++i)
			xray->add(std::make_unique<GlImage>(ImageDescriptor(PixelType::Float, p_width.value(), p_height.value(), 1, 1)));
		return xray;
	}

	std::unique_ptr<ML::DataElement> ConeBeamSimulationOperation::directionFieldElement(const ConeBeamGeometry& geometry) const
	{
		const int numFrames = p_numFrames.value();
		auto directions = std::make_shared<SharedImageSet>();
		for (int i = 0; i < numFrames; ++i)
		{
			auto image = TypedImage<float>::create(1, 1, 1, 12);
			const std::vector<float> values = directionField(geometry, i, numFrames);
			// The image is one pixel with twelve channels, so the copy fits only while
			// directionField returns exactly twelve values.
			std::copy(values.begin(), values.end(), static_cast<float*>(image->data()));
			directions->add(std::unique_ptr<MemImage>(std::move(image)));
		}
		return std::make_unique<ML::VectorElement>(std::move(directions));
	}

	void ConeBeamSimulationOperation::projectFurtherElements(const ML::DataItem& item, const ML::ImageElement* volumeElement,
															 SharedImageSet& xray, const std::string& suffix, ML::DataItem& output)
	{
		// Every further active 3-D element, with the volume's geometry.
		std::vector<std::pair<std::string, const ML::DataElement*>> list;
		for (const auto& [name, element] : item.elements())
			list.emplace_back(name, element.get());
		for (const auto& [name, element] : list)
		{
			if (!isActiveField(name) || element->dimension() != 3)
				continue;
			if (const ML::ImageElement* image = asImage(element))
			{
				if (image == volumeElement || !image->sis())
					continue;
				const SharedImageSet& source = *image->sis();
				// Label maps become one binary mask channel per label, while other images become
				// projections like the main volume.
				std::unique_ptr<SharedImageSet> projected = isLabelMap(source) ? projectLabelMap(source, xray) : projectFurtherVolume(source, xray);
				auto result = std::make_unique<ML::ImageElement>(std::shared_ptr<SharedImageSet>(std::move(projected)));
				// A projected target is still what a model is to predict.
				if (image->isTarget())
					result->tagAsTarget();
				output.set(name + suffix, std::move(result));
			}
			else if (const auto* points = dynamic_cast<const ML::KeypointsElement*>(element))
				output.set(name + suffix, projectKeypoints(*points, xray));
		}
	}

	std::unique_ptr<SharedImageSet> ConeBeamSimulationOperation::projectLabelMap(const SharedImageSet& source, const SharedImageSet& xray)
	{
		// One unsigned-char mask channel per label value.
		std::vector<std::unique_ptr<SharedImageSet>> masks;
		for (int label : p_labelValues.value())
		{
			std::unique_ptr<SharedImageSet> projected = detail::cloneContainer(xray, PixelType::Float, 0);
			GlCBCTProjector& proj = projector();
			// Interpolating a 0/1 indicator would give fractions around the label's border, and
			// the mask below counts anything positive as a hit, so the projected label would grow.
			proj.p_interpolateInputApply = false;
			if (proj.apply(ConeBeamExpr::labelIndicator(source, label).polyWrapper(), source, *projected, nullptr) != Status::Success)
				throwOperationError("Failed to compute x-ray");
			std::unique_ptr<SharedImageSet> mask = detail::cloneContainer(xray, PixelType::UByte, 0);
			ImageMath::Array<SharedImageSet>(mask.get()).assign(ConeBeamExpr::projectedLabelMask(*projected));
			masks.push_back(std::move(mask));
		}
		// The merge gets plain pointers in the order of the label values, and masks keeps the sets
		// alive while it runs. For the labels 3 and 7 the mask of 3 comes first.
		std::vector<const SharedImageSet*> inputs;
		for (const auto& mask : masks)
			inputs.push_back(mask.get());
		MergeChannelsAlgorithm merge(inputs);
		merge.compute();
		OwningDataList merged = merge.takeOutput();
		std::unique_ptr<SharedImageSet> labels = merged.extractFirstImage(Data::AnyKind, Data::AnyModality);
		if (!labels)
			throwOperationError("Failed to compute x-ray");
		labels->components().assign(source.components());
		prepareImages(*labels);
		return labels;
	}

	std::unique_ptr<SharedImageSet> ConeBeamSimulationOperation::projectFurtherVolume(const SharedImageSet& source, const SharedImageSet& xray)
	{
		std::unique_ptr<SharedImageSet> projected = detail::cloneContainer(xray, PixelType::Float, 0);
		// The volume gets its own minimum and maximum here, not those of the main volume.
		projectVolume(source, *projected);
		projected->setModalityOverride(std::nullopt);
		projected->components().remove<ConeBeamMetadata>();
		projected->components().assign(source.components());
		projected->setModality(Data::AnyModality);
		projected->uploadGl();
		return projected;
	}

	std::unique_ptr<ML::DataElement> ConeBeamSimulationOperation::projectKeypoints(const ML::KeypointsElement& points, SharedImageSet& xray) const
	{
		const ML::KeypointSet* set = points.content().get();
		if (!set || set->numFrames() != 1)
			throwOperationError("Keypoints element must have exactly one frame");
		const int numFrames = p_numFrames.value();
		const ML::KeypointSet::Frame channels = set->frames()[0];
		std::unique_ptr<ML::DataElement> copy = points.clone();
		auto* projectedPoints = static_cast<ML::KeypointsElement*>(copy.get());
		auto projectedSet = std::make_shared<ML::KeypointSet>(*set);
		// Copying the set and then emptying it keeps its other properties while the single input
		// frame gives way to one frame per projection. Two channels projected into 10 frames give
		// 10 frames of two channels each.
		projectedSet->frames().clear();
		projectedSet->frames().reserve(size_t(numFrames));
		for (int i = 0; i < numFrames; ++i)
		{
			ML::KeypointSet::Frame frame;
			for (const auto& channel : channels)
			{
				ML::KeypointSet::Channel onDetector;
				for (const Eigen::Vector2d& p : Utils::project(xray, i, channel, ImageMath::CoordinateType::World))
					onDetector.emplace_back(p.x(), p.y(), 0.0);
				frame.push_back(std::move(onDetector));
			}
			projectedSet->frames().push_back(std::move(frame));
		}
		// Points on the detector are 2-D (z = 0).
		projectedSet->setDimension(2);
		projectedPoints->setContent(std::move(projectedSet));
		return copy;
	}

	void ConeBeamSimulationOperation::replaceInOutputOrder(ML::DataItem& item, ML::DataItem& output)
	{
		// The names are copied first because popping from the output while iterating over its
		// elements would disturb the iteration.
		std::vector<std::string> names;
		for (const auto& [name, element] : output.elements())
			names.push_back(name);
		// All old elements leave before the first new one enters, so replaced names do not hold on
		// to their former places and the results follow in output order. Popping also ends the
		// life of the inputs being replaced, so this has to come after all projecting.
		for (const auto& name : names)
			item.pop(name);
		for (const auto& name : names)
			item.set(name, output.pop(name));
	}
}
