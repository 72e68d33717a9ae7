#include "ct/io/ConvertToConeBeamData.h"

#include "ct/Legacy/EOSStandardGeometry.h"
#include "ct/Legacy/MatrixText.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ProjectionMatrixIoAlgorithm.h"
#include "ct/processing/preprocessing/ProjectionPreProcessingAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kCategory = "CT.ConvertToConeBeamData";

		// The "geometry" property describes the whole detector; its frames lose this many pixels at each side.
		constexpr int kGeometryBorder = 16;
		constexpr double kNear = 10.0;
		constexpr double kFar = 10000.0;

		/// One shot of the "geometry" property: the outer detector corners and the source.
		struct CornerShot
		{
			Eigen::Vector3d topRight, topLeft, bottomRight, bottomLeft, source;
		};

		/// 15 numbers per shot, in the order top-right, top-left, bottom-right, bottom-left corner, source.
		bool parseShots(const std::string& text, int count, std::vector<CornerShot>& shots, std::string& error)
		{
			std::istringstream in(text);
			std::vector<double> v;
			if (!MatrixText::readNumbers(in, v, error))
				return false;
			if (v.size() != 15 * size_t(count))
			{
				error = "it holds " + std::to_string(v.size()) + " numbers where " + std::to_string(count) +
						" images need 15 each";
				return false;
			}
			for (double x : v)
				if (!std::isfinite(x))
				{
					error = "it holds a number that is not finite";
					return false;
				}
			auto point = [&](size_t at) { return Eigen::Vector3d(v[at], v[at + 1], v[at + 2]); };
			for (size_t i = 0; i < size_t(count); ++i)
				shots.push_back({point(15 * i), point(15 * i + 3), point(15 * i + 6), point(15 * i + 9), point(15 * i + 12)});
			return true;
		}

		/// Moves the corners in by `border` pixels at each side of a width × height detector: by the factor
		/// 1 − 2·border/width along the detector's width and 1 − 2·border/height along its height, about the
		/// corners' centre. False for corners that span no area.
		bool shrinkCorners(CornerShot& s, int width, int height, int border)
		{
			const Eigen::Vector3d c = (s.topRight + s.topLeft + s.bottomRight + s.bottomLeft) / 4.0;
			const Eigen::Vector3d u = (s.topRight + s.bottomRight - s.topLeft - s.bottomLeft) / 4.0;
			const Eigen::Vector3d v = (s.bottomLeft + s.bottomRight - s.topLeft - s.topRight) / 4.0;
			if (!(u.cross(v).squaredNorm() > 0.0))
				return false;
			Eigen::Matrix<double, 3, 2> axes;
			axes << u, v;
			const double fw = 1.0 - 2.0 * border / double(width), fh = 1.0 - 2.0 * border / double(height);
			for (Eigen::Vector3d* p : {&s.topRight, &s.topLeft, &s.bottomRight, &s.bottomLeft})
			{
				const Eigen::Vector3d d = *p - c;
				const Eigen::Vector2d ab = axes.colPivHouseholderQr().solve(d);
				*p = c + fw * ab.x() * u + fh * (d - ab.x() * u);
			}
			return true;
		}

		/// +90° about x: (x, y, z) ↦ (x, −z, y).
		Eigen::Matrix4d quarterTurnAboutX()
		{
			Eigen::Matrix4d X;
			X << 1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1;
			return X;
		}

		/// The OpenGL matrices of a shot for a width × height image; false when the shot gives no camera.
		bool shotMatrices(const CornerShot& s, int width, int height, Eigen::Matrix4d& projection, Eigen::Matrix4d& modelView)
		{
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			if (!ProjectiveGeometry::computeProjectionMatrix(s.source, s.topLeft, s.topRight, s.bottomRight, s.bottomLeft, width,
															 height, K, R, t))
				return false;
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, kNear, kFar, projection,
																			  modelView, false);
			modelView = modelView * quarterTurnAboutX();
			return projection.allFinite() && modelView.allFinite();
		}

		std::unique_ptr<MemImage> croppedBy(std::unique_ptr<MemImage> image, int border)
		{
			if (!image || border == 0)
				return image;
			const ImageDescriptor& d = image->descriptor();
			return ImageProcessing::createCropped(*image, {d.width - 2 * border, d.height - 2 * border, -1}, {border, border, -1});
		}
	}

	/// One input with what the general mode found out about it before converting anything.
	struct ConvertToConeBeamData::InputPlan
	{
		const SharedImageSet* set = nullptr;
		int index = 0;
		/// The companion file that gives the geometry of its single frame; empty when none.
		std::string companion;
		/// The smallest width, height and depth among the input's frames.
		Eigen::Vector3i commonSize = Eigen::Vector3i::Zero();
	};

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
		if (sets.empty() || int(sets.size()) != data.size())
			return false;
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
		m_storedConfiguration->clear();
		m_storedConfiguration->copyFrom(*properties);
	}

	void ConvertToConeBeamData::configuration(Properties* properties) const
	{
		Algorithm::configuration(properties);
		if (properties)
			properties->copyFrom(*m_storedConfiguration, Properties::KeepExistingValues);
	}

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

	void ConvertToConeBeamData::compute()
	{
		setStatus(Running);
		m_output.reset();
		if (m_inputs.empty())
		{
			LOG_ERROR(kCategory, "There is no image set to convert.");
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
			LOG_ERROR(kCategory, "You must load exactly two EOS images");
			return false;
		}
		if (first->descriptor().width < second->descriptor().width)
			std::swap(first, second);
		for (const std::shared_ptr<SharedImage>& image : {first, second})
		{
			std::shared_ptr<SharedImage> copy = image->clone();
			copy->setDirtyMem();
			copy->setMatrix(Eigen::Matrix4d::Identity());
			output.add(copy);
		}
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(output);
		metadata.geometry() = SpecificProjectionGeometries::EOS::standardGeometry(rows, output.get(0)->spacing().y());
		metadata.p_i0 = 0.0;
		return true;
	}

	bool ConvertToConeBeamData::computeGeneral(SharedImageSet& output)
	{
		ConeBeamMetadata& metadata = ConeBeamMetadata::get(output);
		const SharedImageSet& first = *m_inputs.front();
		if (const ConeBeamMetadata* given = first.components().get<ConeBeamMetadata>())
			metadata.geometry() = given->geometry();
		int border = 0;
		std::string geometryText;
		if (first.properties().param("geometry", geometryText) && !geometryText.empty())
		{
			if (!applyGeometryProperty(geometryText, metadata))
				return false;
			border = kGeometryBorder;
		}
		bool original = false;
		m_storedConfiguration->param("original", original);
		std::vector<InputPlan> plans;
		if (!planInputs(plans))
			return false;
		int loaded = 0;
		for (const InputPlan& plan : plans)
			if (!appendFrames(plan, border, original, output, loaded))
				return false;
		if (loaded > 0 && loaded != int(plans.size()))
		{
			LOG_ERROR(kCategory, "Only " << loaded << " of " << plans.size() << " navigation files could be read; the others' "
										 "frames would take over their neighbours' geometry. Nothing was converted.");
			return false;
		}
		if (!output.empty() && !runPreProcessing(output))
			return false;
		metadata.configure(m_storedConfiguration.get());
		return true;
	}

	bool ConvertToConeBeamData::applyGeometryProperty(const std::string& text, ConeBeamMetadata& metadata) const
	{
		const SharedImageSet& first = *m_inputs.front();
		std::vector<CornerShot> shots;
		std::string error;
		bool usable = parseShots(text, first.size(), shots, error);
		std::vector<Eigen::Matrix4d> projections(shots.size()), modelViews(shots.size());
		for (int i = 0; usable && i < int(shots.size()); ++i)
		{
			const ImageDescriptor& d = first.get(i)->descriptor();
			const int w = d.width - 2 * kGeometryBorder, h = d.height - 2 * kGeometryBorder;
			usable = w > 0 && h > 0 && shrinkCorners(shots[size_t(i)], d.width, d.height, kGeometryBorder) &&
					 shotMatrices(shots[size_t(i)], w, h, projections[size_t(i)], modelViews[size_t(i)]);
			if (!usable)
				error = "image " + std::to_string(i) + " gives no camera";
		}
		if (!usable)
		{
			LOG_ERROR(kCategory, "The \"geometry\" property cannot be used (" << error << "). Nothing was converted.");
			return false;
		}
		ConeBeamGeometry& G = metadata.geometry();
		G.m_projMatrices.insert(G.m_projMatrices.end(), projections.begin(), projections.end());
		G.m_modelViewMatrices.insert(G.m_modelViewMatrices.end(), modelViews.begin(), modelViews.end());
		metadata.p_i0 = 0.0153353;
		metadata.p_globalScaling = 5.0;
		G.m_pars[ConeBeamGeometry::SourceDetDistance] = 1110.0;
		G.m_pars[ConeBeamGeometry::SourcePatDistance] = 725.95;
		G.m_pars[ConeBeamGeometry::AngleStart] = 0.0;
		G.m_pars[ConeBeamGeometry::AngleRange] = 130.1549;
		G.m_pars[ConeBeamGeometry::ReconSize] = 200.0;
		return true;
	}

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
				if (!path.empty() && std::filesystem::is_regular_file(path, ec))
				{
					LOG_DEBUG(kCategory, "Stryker Nav data detected.");
					plan.companion = path;
					++withCompanion;
				}
			}
			plan.commonSize = Eigen::Vector3i::Constant(std::numeric_limits<int>::max());
			for (int j = 0; j < plan.set->size(); ++j)
				plan.commonSize = plan.commonSize.cwiseMin(plan.set->get(j)->dimensions());
			plans.push_back(plan);
		}
		if (withCompanion > 0 && withCompanion < int(plans.size()))
		{
			LOG_ERROR(kCategory, "Only " << withCompanion << " of " << plans.size() << " inputs have a navigation file; the "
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
			LOG_ERROR(kCategory, "Frame " << frame << " of input " << plan.index << " has no readable pixels.");
			return nullptr;
		}
		std::unique_ptr<MemImage> image = !original && mem->descriptor().pixelType == PixelType::UByte
											  ? ImageProcessing::createConverted(*mem, PixelType::UShort)
											  : mem->clone();
		image = croppedBy(std::move(image), border);
		if (image && !plan.companion.empty())
		{
			const Eigen::Vector3i common = plan.commonSize - Eigen::Vector3i(2 * border, 2 * border, 0);
			image = ImageProcessing::createCropped(*image, common, {-1, -1, -1});
		}
		if (!image)
			LOG_ERROR(kCategory, "Frame " << frame << " of input " << plan.index << " (" << mem->descriptor().width << " x "
										  << mem->descriptor().height << ") is too small to be cropped by " << border
										  << " pixels at each side.");
		return image;
	}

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
			if (j == 0 && !Utils::isConeBeamData(input))
			{
				const Eigen::Vector3d extent = image->descriptor().extent();
				metadata.geometry().m_pars[ConeBeamGeometry::DetSizeX] = extent.x();
				metadata.geometry().m_pars[ConeBeamGeometry::DetSizeY] = extent.y();
			}
			const bool companion = !plan.companion.empty() && loadCompanion(plan, *image, metadata);
			loaded += companion ? 1 : 0;
			output.add(std::move(image));
			if (const std::shared_ptr<Mask> mask = input.mask(j))
			{
				// A mask made for the uncropped frame would leave out the wrong pixels.
				if (mask->isCompatible(output.get(output.size() - 1)))
					output.setMask(mask, output.size() - 1);
				else
					LOG_WARN(kCategory, "The mask of frame " << j << " of input " << plan.index
															 << " does not fit the cropped frame and is not carried over.");
			}
		}
		return true;
	}

	bool ConvertToConeBeamData::loadCompanion(const InputPlan& plan, const MemImage& frame, ConeBeamMetadata& metadata) const
	{
		ProjectionMatrixIoAlgorithm io(&metadata.geometry());
		io.p_mode = ProjectionMatrixIoAlgorithm::Load;
		io.p_matrixFormat = ProjectionMatrixIoAlgorithm::IniFormat;
		io.p_frames = 0;
		io.p_width = frame.descriptor().width;
		io.p_height = frame.descriptor().height;
		io.p_path = Filesystem::Path(plan.companion);
		io.compute();
		if (io.status() == Success)
			return true;
		LOG_WARN(kCategory, "The navigation file " << plan.companion << " of input " << plan.index
												   << " could not be read as an INI tracker file; its frame gets no geometry from it.");
		return false;
	}

	bool ConvertToConeBeamData::runPreProcessing(SharedImageSet& output)
	{
		Properties* settings = m_storedConfiguration->subProperties("ReconLoader");
		if (!settings)
		{
			settings = m_storedConfiguration->addSubProperties("ReconLoader");
			ProjectionPreProcessingAlgorithm(output).configuration(settings);
		}
		// The conversion crops the frames itself, so that frames and matrices agree; no crop is handed on.
		settings->setParam("inPlace", true);
		settings->setParamAttributes("inPlace", "read-only: true");
		settings->setParam("loadFlipHorizontal", false);
		settings->setParam("loadFlipVertical", false);
		ProjectionPreProcessingAlgorithm preProcessing(output);
		preProcessing.setProgress(progress());
		preProcessing.configure(settings);
		preProcessing.compute();
		if (preProcessing.status() == Success)
			return true;
		LOG_ERROR(kCategory, "The projection pre-processing of the converted frames failed (status " << preProcessing.status()
																								   << "). Nothing was converted.");
		return false;
	}

	OwningDataList ConvertToConeBeamData::takeOutput()
	{
		OwningDataList list;
		if (m_output)
			list.add(std::move(m_output));
		return list;
	}
}
