/*
 * Builds one cone-beam set from loaded images, either two images with a fixed biplanar geometry or
 * the frames of all inputs in order. compute() refuses inputs that are not frames, fills a fresh
 * set through computeBiplanar() or computeGeneral(), and stores it in m_output only on success. In
 * the general mode the first input's geometry comes first, planInputs() then checks the inputs,
 * appendFrames() copies their frames and runPreProcessing() works on the result. Frames and
 * matrices belong together by position, so a missing matrix or a changed frame shape would break
 * the match.
 */
#include "ct/io/ConvertToConeBeamData.h"

#include "ct/Legacy/EOSStandardGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/CornerShotGeometry.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "ct/data/ProjectionValues.h"
#include "ct/processing/preprocessing/ProjectionPreProcessingAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kConvertToConeBeamDataCategory = "CT.ConvertToConeBeamData";

		std::unique_ptr<MemImage> croppedBy(std::unique_ptr<MemImage> image, int border)
		{
			// A border of 10 turns 100 x 80 into 80 x 60, starting at (10, 10). Null passes
			// through, so callers can test once after the last crop, and a border of 0 hands the
			// same image back.
			if (!image || border == 0)
				return image;
			const ImageDescriptor& d = image->descriptor();
			return ImageProcessing::createCropped(*image, {d.width - 2 * border, d.height - 2 * border, -1}, {border, border, -1});
		}

		/// Takes the pre-processing's crop, turns, flips and halving out of its block and names those that
		/// were set: the conversion has already fitted the matrices to the frames as they are, so the
		/// pre-processing must keep their shape and orientation.
		std::vector<std::string> keepFrameShape(Properties& settings)
		{
			std::vector<std::string> dropped;
			Eigen::Vector4i cropping = Eigen::Vector4i::Zero();
			// A value that is present but not readable as four integers counts as set and is
			// reported too; a readable all-zero crop goes silently.
			if (settings.contains("loadCropping") && (!settings.param("loadCropping", cropping) || !cropping.isZero()))
				dropped.push_back("loadCropping");
			settings.removeParam("loadCropping");
			for (const char* key : {"loadRotateLeft", "loadRotateRight", "loadFlipHorizontal", "loadFlipVertical", "loadDownsample"})
			{
				bool on = false;
				if (settings.contains(key) && (!settings.param(key, on) || on))
					dropped.push_back(key);
				// Written as an explicit false rather than removed, so that no default can turn
				// the option on.
				settings.setParam(key, false);
			}
			return dropped;
		}
	}

	/// One input with what the general mode found out about it before converting anything.
	struct ConvertToConeBeamData::InputPlan
	{
		// Borrowed from the inputs, not owned; plans live only while computeGeneral() runs.
		const SharedImageSet* set = nullptr;
		int index = 0;
		/// The companion file that gives the geometry of its single frame; empty when none.
		std::string companion;
		/// The smallest width, height and depth among the input's frames.
		Eigen::Vector3i commonSize = Eigen::Vector3i::Zero();
	};

	// The sets are kept as plain pointers, so they must outlive this object.
	ConvertToConeBeamData::ConvertToConeBeamData(std::vector<SharedImageSet*> inputs)
		: m_inputs(std::move(inputs))
		, m_storedConfiguration(std::make_unique<Properties>())
	{
	}

	ConvertToConeBeamData::ConvertToConeBeamData(SharedImageSet& input)
		: ConvertToConeBeamData(std::vector<SharedImageSet*>{&input})
	{
	}

	ConvertToConeBeamData::~ConvertToConeBeamData() = default;

	bool ConvertToConeBeamData::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		const std::vector<SharedImageSet*> sets = data.getImages();
		// A smaller count means that the list also holds something other than images; such a mixed
		// list is refused rather than converted in part.
		if (sets.empty() || int(sets.size()) != data.size())
			return false;
		if (std::any_of(sets.begin(), sets.end(), [](const SharedImageSet* set) { return !notFramesReason(*set).empty(); }))
			return false;
		// A lone set that is cone-beam data already is accepted only when its "original" property
		// reads as true. Cone-beam sets among several inputs do not go through this test.
		if (sets.size() == 1 && Utils::isConeBeamData(*sets[0]))
		{
			bool original = false;
			if (!sets[0]->properties().param("original", original) || !original)
				return false;
		}
		if (algorithm)
			*algorithm = new ConvertToConeBeamData(sets);
		return true;
	}

	void ConvertToConeBeamData::configure(const Properties* properties)
	{
		Algorithm::configure(properties);
		if (!properties)
			return;
		// Cleared first so that keys of an earlier configuration do not linger. The whole set is
		// kept because the "ReconLoader" block, "original" and the metadata's values are read from
		// it during the conversion.
		m_storedConfiguration->clear();
		m_storedConfiguration->copyFrom(*properties);
	}

	void ConvertToConeBeamData::configuration(Properties* properties) const
	{
		// The base class writes its current values first, and KeepExistingValues then stops older
		// stored copies from replacing them.
		Algorithm::configuration(properties);
		if (properties)
			properties->copyFrom(*m_storedConfiguration, Properties::KeepExistingValues);
	}

	// Puts "_data" before the last underscore of the file name and changes the extension:
	// "/data/run_12.png" becomes "/data/run_data_12.dat". Dots and underscores in folder names do
	// not count, so "/a_b/scan.png" gives an empty string, as does any file name without an
	// underscore in its stem.
	std::string ConvertToConeBeamData::companionPath(const std::string& filename)
	{
		const size_t slash = filename.find_last_of("/\\");
		const size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
		std::string stem = filename;
		if (const size_t dot = filename.rfind('.'); dot != std::string::npos && dot >= fileStart)
			stem.erase(dot);
		const size_t underscore = stem.rfind('_');
		if (underscore == std::string::npos || underscore < fileStart)
			return {};
		return stem.substr(0, underscore) + "_data" + stem.substr(underscore) + ".dat";
	}

	// An empty result means the set is acceptable. The frames are examined before the modality, so
	// one frame with several slices is enough for a refusal whatever the set is marked as.
	std::string ConvertToConeBeamData::notFramesReason(const SharedImageSet& set)
	{
		for (int i = 0; i < set.size(); ++i)
			if (const SharedImage* frame = set.get(i); frame && frame->descriptor().slices > 1)
			{
				const ImageDescriptor& d = frame->descriptor();
				return "it holds a volume (" + std::to_string(d.width) + " x " + std::to_string(d.height) + " x " + std::to_string(d.slices) +
					   " voxels), not X-ray frames";
			}
		if (set.modality() == Data::CT)
			return "it is marked as a CT image (a reconstruction), not as X-ray frames";
		if (set.modality() == Data::LabelMap)
			return "it is a label map, not X-ray frames";
		return {};
	}

	void ConvertToConeBeamData::compute()
	{
		setStatus(Running);
		m_output.reset();
		if (m_inputs.empty())
		{
			LOG_ERROR(kConvertToConeBeamDataCategory, "There is no image set to convert.");
			return;
		}
		// One unsuitable input refuses the whole run, before any output set is created.
		for (size_t k = 0; k < m_inputs.size(); ++k)
			if (const std::string reason = notFramesReason(*m_inputs[k]); !reason.empty())
			{
				LOG_ERROR(kConvertToConeBeamDataCategory, "Input " << k << " cannot be converted to cone-beam projections: " << reason
																   << ", whose values would be taken for detector intensities. Nothing was converted.");
				setStatus(InvalidInput);
				return;
			}
		std::unique_ptr<SharedImageSet> output = Utils::makeConeBeamData();
		const bool biplanar = p_loadAsEOS.value();
		if (!(biplanar ? computeBiplanar(*output) : computeGeneral(*output)))
			return;
		m_output = std::move(output);
		setStatus(Success);
		if (!biplanar)
			signalOutputChanged.emitSignal();
	}

	// Predicts the frame sizes without converting anything, so it repeats the input shapes,
	// ordering and border of computeBiplanar() and computeGeneral(); a change there has to be made
	// here too. It returns nullopt for no inputs, for a wrong number of biplanar images, or when
	// the border would use up a frame.
	std::optional<std::vector<Eigen::Vector2i>> ConvertToConeBeamData::outputFrameSizes() const
	{
		std::vector<Eigen::Vector2i> sizes;
		if (p_loadAsEOS.value())
		{
			// The two images in the shapes `computeBiplanar` takes, the wider first (equal widths keep their order).
			if (m_inputs.size() == 2 && m_inputs[0]->size() == 1 && m_inputs[1]->size() == 1)
				sizes = {m_inputs[0]->get(-1)->dimensions().head<2>(), m_inputs[1]->get(-1)->dimensions().head<2>()};
			else if (m_inputs.size() == 1 && m_inputs[0]->size() == 2)
				sizes = {m_inputs[0]->get(0)->dimensions().head<2>(), m_inputs[0]->get(1)->dimensions().head<2>()};
			else
				return std::nullopt;
			if (sizes[0].x() < sizes[1].x())
				std::swap(sizes[0], sizes[1]);
			return sizes;
		}
		if (m_inputs.empty())
			return std::nullopt;
		std::string geometryText;
		// The first input alone decides on the border, which then applies to the frames of every
		// input, as in computeGeneral().
		const int border =
			m_inputs.front()->properties().param("geometry", geometryText) && !geometryText.empty() ? CornerShotGeometry::kBorder : 0;
		// A companion file's crop to the input's smallest frame changes nothing: only an input of one frame
		// has a companion.
		for (const SharedImageSet* input : m_inputs)
			for (int j = 0; j < input->size(); ++j)
			{
				const Eigen::Vector2i size = input->get(j)->dimensions().head<2>() - Eigen::Vector2i::Constant(2 * border);
				if (size.minCoeff() < 1)
					return std::nullopt;
				sizes.push_back(size);
			}
		return sizes;
	}

	bool ConvertToConeBeamData::computeBiplanar(SharedImageSet& output)
	{
		std::shared_ptr<SharedImage> first, second;
		int rows = 0;
		if (m_inputs.size() == 2 && m_inputs[0]->size() == 1 && m_inputs[1]->size() == 1)
		{
			first = m_inputs[0]->getShared(-1);
			second = m_inputs[1]->getShared(-1);
			rows = first->descriptor().height;
		}
		else if (m_inputs.size() == 1 && m_inputs[0]->size() == 2)
		{
			first = m_inputs[0]->getShared(0);
			second = m_inputs[0]->getShared(1);
			rows = second->descriptor().height;
		}
		else
		{
			LOG_ERROR(kConvertToConeBeamDataCategory, "You must load exactly two EOS images");
			return false;
		}
		// Widths of 1000 and 1800 are swapped, equal widths are not. Geometry is matched by
		// position, so this order decides which image gets which view.
		if (first->descriptor().width < second->descriptor().width)
			std::swap(first, second);
		for (const std::shared_ptr<SharedImage>& image : {first, second})
		{
			// The matrix is reset on a clone so that the caller's image keeps its own.
			std::shared_ptr<SharedImage> copy = image->clone();
			copy->setDirtyMem();
			copy->setMatrix(Eigen::Matrix4d::Identity());
			output.add(copy);
		}
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(output);
		metadata.geometry() = SpecificProjectionGeometries::EOS::standardGeometry(rows, output.get(0)->spacing().y());
		// An "i0" of 0 is the mark for line integrals that runPreProcessing() warns about; this
		// mode itself runs no pre-processing.
		metadata.p_i0 = 0.0;
		return true;
	}

	bool ConvertToConeBeamData::computeGeneral(SharedImageSet& output)
	{
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(output);
		const SharedImageSet& first = *m_inputs.front();
		// Only the first input's geometry is taken over. Matrices from its "geometry" property or
		// from companion files are added afterwards.
		if (const ConeBeamMetadata* given = first.components().get<ConeBeamMetadata>())
			metadata.geometry() = given->geometry();
		int border = 0;
		std::string geometryText;
		if (first.properties().param("geometry", geometryText) && !geometryText.empty())
		{
			if (!applyGeometryProperty(geometryText, metadata))
				return false;
			border = CornerShotGeometry::kBorder;
		}
		// Stays false when the key is absent. True keeps 8-bit frames as they are instead of
		// widening them to 16 bits.
		bool original = false;
		m_storedConfiguration->param("original", original);
		std::vector<InputPlan> plans;
		if (!planInputs(plans))
			return false;
		int loaded = 0;
		for (const InputPlan& plan : plans)
			if (!appendFrames(plan, border, original, output, loaded))
				return false;
		// No file read at all is accepted: the frames then just get no companion geometry. A
		// partial result is not, because if the second of three files fails, the third file's
		// matrix moves up to the second frame.
		if (loaded > 0 && loaded != int(plans.size()))
		{
			LOG_ERROR(kConvertToConeBeamDataCategory, "Only " << loaded << " of " << plans.size() << " navigation files could be read; the others' "
										 "frames would take over their neighbours' geometry. Nothing was converted.");
			return false;
		}
		// A set without frames skips the pre-processing and still counts as converted.
		if (!output.empty() && !runPreProcessing(output))
			return false;
		// Comes last so that the stored configuration has the final word over values set on the
		// way, such as those of applyGeometryProperty().
		metadata.configure(m_storedConfiguration.get());
		return true;
	}

	bool ConvertToConeBeamData::applyGeometryProperty(const std::string& text, ConeBeamMetadata& metadata) const
	{
		const SharedImageSet& first = *m_inputs.front();
		std::vector<Eigen::Vector2i> sizes;
		// These are the sizes before cropping. The border is passed beside them, and
		// convertedFrame() later cuts the same constant, so the two must stay equal for matrices
		// and pixels to agree.
		for (int i = 0; i < first.size(); ++i)
			sizes.push_back(first.get(i)->dimensions().head<2>());
		std::vector<Eigen::Matrix4d> projections, modelViews;
		std::string error;
		if (!CornerShotGeometry::read(text, sizes, CornerShotGeometry::kBorder, projections, modelViews, error))
		{
			LOG_ERROR(kConvertToConeBeamDataCategory, "The \"geometry\" property cannot be used (" << error << "). Nothing was converted.");
			return false;
		}
		ConeBeamGeometry& G = metadata.geometry();
		// Reached only after a successful read, so a refused text leaves the metadata unchanged.
		// The matrices go behind those already copied from the first input.
		G.m_projMatrices.insert(G.m_projMatrices.end(), projections.begin(), projections.end());
		G.m_modelViewMatrices.insert(G.m_modelViewMatrices.end(), modelViews.begin(), modelViews.end());
		metadata.p_i0 = 0.0153353;
		metadata.p_globalScaling = 5.0;
		// These five replace the values copied from the first input's geometry; its other
		// parameters stay.
		G.m_pars[ConeBeamGeometry::SourceDetDistance] = 1110.0;
		G.m_pars[ConeBeamGeometry::SourcePatDistance] = 725.95;
		G.m_pars[ConeBeamGeometry::AngleStart] = 0.0;
		G.m_pars[ConeBeamGeometry::AngleRange] = 130.1549;
		G.m_pars[ConeBeamGeometry::ReconSize] = 200.0;
		return true;
	}

	// Allows companion files for all inputs or for none: of three inputs, zero or three may have
	// one, while one or two end the run before any frame is converted. Only existence is tested
	// here; whether a file can be read shows later in loadCompanion(), hence the second count in
	// computeGeneral().
	bool ConvertToConeBeamData::planInputs(std::vector<InputPlan>& plans) const
	{
		int withCompanion = 0;
		for (size_t k = 0; k < m_inputs.size(); ++k)
		{
			InputPlan plan;
			plan.set = m_inputs[k];
			plan.index = int(k);
			std::string filename;
			if (p_loadDatFiles.value() && plan.set->size() == 1 && plan.set->properties().param("filename", filename))
			{
				const std::string path = companionPath(filename);
				std::error_code ec;
				// The error_code overload turns a path that cannot be queried into "no file"
				// instead of an exception.
				if (!path.empty() && std::filesystem::is_regular_file(path, ec))
				{
					LOG_DEBUG(kConvertToConeBeamDataCategory, "Stryker Nav data detected.");
					plan.companion = path;
					++withCompanion;
				}
			}
			// Starting at the largest int lets the first frame set the value: 100 x 80 x 1 and 90
			// x 85 x 1 give 90 x 80 x 1. An empty set keeps the maximum, which is never used
			// because it has no frame to convert.
			plan.commonSize = Eigen::Vector3i::Constant(std::numeric_limits<int>::max());
			for (int j = 0; j < plan.set->size(); ++j)
				plan.commonSize = plan.commonSize.cwiseMin(plan.set->get(j)->dimensions());
			plans.push_back(plan);
		}
		if (withCompanion > 0 && withCompanion < int(plans.size()))
		{
			LOG_ERROR(kConvertToConeBeamDataCategory, "Only " << withCompanion << " of " << plans.size() << " inputs have a navigation file; the "
										 "others' frames would take over their neighbours' geometry. Nothing was converted.");
			return false;
		}
		return true;
	}

	std::unique_ptr<MemImage> ConvertToConeBeamData::convertedFrame(const InputPlan& plan, int frame, int border,
																	bool original) const
	{
		const std::shared_ptr<MemImage> mem = plan.set->get(frame)->sharedMem();
		if (!mem)
		{
			LOG_ERROR(kConvertToConeBeamDataCategory, "Frame " << frame << " of input " << plan.index << " has no readable pixels.");
			return nullptr;
		}
		// Both branches make a separate image, which matters because the pre-processing later
		// works in place and must not reach the input's pixels.
		std::unique_ptr<MemImage> image = !original && mem->descriptor().pixelType == PixelType::UByte
											  ? ImageProcessing::createConverted(*mem, PixelType::UShort)
											  : mem->clone();
		image = croppedBy(std::move(image), border);
		if (image && !plan.companion.empty())
		{
			// The common size was measured before the border was cut, so the border comes off here
			// as well: 100 with a border of 10 gives 80. The depth has no border.
			const Eigen::Vector3i common = plan.commonSize - Eigen::Vector3i(2 * border, 2 * border, 0);
			image = ImageProcessing::createCropped(*image, common, {-1, -1, -1});
		}
		// The size in the message comes from mem, since image is null by now.
		if (!image)
			LOG_ERROR(kConvertToConeBeamDataCategory, "Frame " << frame << " of input " << plan.index << " (" << mem->descriptor().width << " x "
										  << mem->descriptor().height << ") is too small to be cropped by " << border
										  << " pixels at each side.");
		return image;
	}

	// On failure the frames added so far stay in the output set, which compute() then discards.
	bool ConvertToConeBeamData::appendFrames(const InputPlan& plan, int border, bool original, SharedImageSet& output,
											 int& loaded) const
	{
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(output);
		const SharedImageSet& input = *plan.set;
		for (int j = 0; j < input.size(); ++j)
		{
			std::unique_ptr<MemImage> image = convertedFrame(plan, j, border, original);
			if (!image)
				return false;
			// Measured on the cropped frame. Each input that is not cone-beam data overwrites
			// these two values, so with several such inputs the last one's first frame decides.
			if (j == 0 && !Utils::isConeBeamData(input))
			{
				const Eigen::Vector3d extent = image->descriptor().extent();
				metadata.geometry().m_pars[ConeBeamGeometry::DetSizeX] = extent.x();
				metadata.geometry().m_pars[ConeBeamGeometry::DetSizeY] = extent.y();
			}
			// Has to run before add(), which takes the image away.
			const bool companion = !plan.companion.empty() && loadCompanion(plan, *image, metadata);
			loaded += companion ? 1 : 0;
			output.add(std::move(image));
			// The new frame's index differs from j once earlier inputs have added frames: after
			// one input of a single frame, frame 0 of the next sits at index 1.
			if (const std::shared_ptr<Mask> mask = input.mask(j))
			{
				// A mask made for the uncropped frame would leave out the wrong pixels.
				if (mask->isCompatible(output.get(output.size() - 1)))
					output.setMask(mask, output.size() - 1);
				else
					LOG_WARN(kConvertToConeBeamDataCategory, "The mask of frame " << j << " of input " << plan.index
															 << " does not fit the cropped frame and is not carried over.");
			}
		}
		return true;
	}

	bool ConvertToConeBeamData::loadCompanion(const InputPlan& plan, const MemImage& frame, ConeBeamMetadata& metadata) const
	{
		// The reader is given the output's own geometry, so what it loads lands there without a
		// further copy.
		ProjectionMatrixIoAlgorithm io(&metadata.geometry());
		io.p_mode = ProjectionMatrixIoAlgorithm::Load;
		io.p_matrixFormat = ProjectionMatrixIoAlgorithm::IniFormat;
		io.p_frames = 0;
		// The size after cropping, because the matrices must fit the frame that is stored.
		io.p_width = frame.descriptor().width;
		io.p_height = frame.descriptor().height;
		io.p_path = Filesystem::Path(plan.companion);
		io.compute();
		if (io.status() == Success)
			return true;
		// Only a warning at this point; computeGeneral() compares the count of loaded files with
		// the inputs and decides whether the run can go on.
		LOG_WARN(kConvertToConeBeamDataCategory, "The navigation file " << plan.companion << " of input " << plan.index
												   << " could not be read as an INI tracker file; its frame gets no geometry from it.");
		return false;
	}

	bool ConvertToConeBeamData::runPreProcessing(SharedImageSet& output)
	{
		// The block belongs to the stored configuration, so the changes below persist into later
		// runs and show up in configuration().
		Properties* settings = m_storedConfiguration->subProperties("ReconLoader");
		if (!settings)
		{
			settings = m_storedConfiguration->addSubProperties("ReconLoader");
			// Without a stored block, the pre-processing's own settings for this set fill the new
			// one.
			ProjectionPreProcessingAlgorithm(output).configuration(settings);
		}
		// The conversion crops the frames itself, so that frames and matrices agree; no crop is handed on.
		settings->setParam("inPlace", true);
		settings->setParamAttributes("inPlace", "read-only: true");
		const std::vector<std::string> dropped = keepFrameShape(*settings);
		if (!dropped.empty())
		{
			std::string names;
			for (const std::string& key : dropped)
				names += (names.empty() ? "\"" : ", \"") + key + "\"";
			LOG_WARN(kConvertToConeBeamDataCategory, "The converted frames keep the shape and orientation their geometry was fitted to; "
								"the pre-processing options "
									<< names << " are not applied.");
		}
		ProjectionPreProcessingAlgorithm preProcessing(output);
		preProcessing.setProgress(progress());
		preProcessing.configure(settings);
		// A calibration file the pre-processing did not take would leave the frames uncorrected.
		Properties taken;
		// The settings are read back to detect a refused path: it then differs from the one given.
		// Where a key is absent, both strings stay empty and match.
		preProcessing.configuration(&taken);
		for (const char* key : {"deadPixelMaskPath", "flatFieldPath", "darkFieldPath"})
		{
			std::string given, kept;
			settings->param(key, given);
			taken.param(key, kept);
			if (given != kept)
			{
				LOG_ERROR(kConvertToConeBeamDataCategory, "The \"ReconLoader\" setting \"" << key << "\" names a file the pre-processing cannot "
														  "use. Nothing was converted.");
				return false;
			}
		}
		// The new set's metadata says nothing yet about its frames: what they hold is read from the input's.
		preProcessing.setInputMarksItsValues(false);
		// A missing setting counts as on for this check.
		bool logConversion = true;
		settings->param("performLogConversion", logConversion);
		// Sets without metadata are not judged, and the loop stops at the first match, so a run
		// gives at most one such warning.
		for (size_t k = 0; logConversion && k < m_inputs.size(); ++k)
			if (m_inputs[k]->components().get<ConeBeamMetadata>() && projectionValues(*m_inputs[k]) == ProjectionValues::LineIntegrals)
			{
				LOG_WARN(kConvertToConeBeamDataCategory, "The frames of input " << k << " are marked as line integrals already (its \"i0\" is 0), "
													 "and the conversion's log conversion takes their logarithm again. Turn "
													 "\"performLogConversion\" off in its \"ReconLoader\" settings for line integrals.");
				break;
			}
		// Runs in place on the copied frames. If it fails, compute() drops the output with
		// whatever was already processed, while the inputs keep their pixels.
		preProcessing.compute();
		if (preProcessing.status() == Success)
			return true;
		LOG_ERROR(kConvertToConeBeamDataCategory, "The projection pre-processing of the converted frames failed (status " << preProcessing.status()
																								   << "). Nothing was converted.");
		return false;
	}

	OwningDataList ConvertToConeBeamData::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
