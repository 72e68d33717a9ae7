/*
 * Loads the projections of a reconstruction folder together with their geometry, calibration and
 * timestamps. compute reads the folder's parameter file into configure, which settles where frames
 * come from, and load then creates the sets, sets up the pre-processing and fills the first set.
 * While the frame reader runs, it reports progress to this object, which uses those calls to queue
 * new frames for conversion. Pre-processing, raw-file reader and calibration are tied to the first
 * set, so they have to be released whenever that set is replaced or handed out.
 */
#include "ct/io/ConeBeamReconLoader.h"

#include "ct/Legacy/DetectorCalibration.h"
#include "ct/Legacy/ProjectionPreProcessing.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/io/ProjectionOstrelanFileLoader.h"
#include "ct/io/ProjectionRawFileLoader.h"
#include "ct/io/ReconFolderMatrices.h"
#include "ct/io/TextSideFile.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/Platform.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kConeBeamReconLoaderCategory = "CT.ConeBeamReconLoader";
		/// Largest frame count a parameter file may announce for frames that no file holds.
		constexpr int kMaxSharedMemoryFrames = 1 << 20;

		/// Largest parameter file read: far above any real one, far below what would strain memory.
		constexpr std::streamsize kMaxParameterFileBytes = 16 << 20;

		/// The parameter file, read up to its size limit (a name pointing at an endless or huge file is
		/// refused without reading it whole). Throws like `PropertiesIO::loadFromXML`.
		std::unique_ptr<Properties> readParameterXml(const std::string& path)
		{
			std::ifstream in(Platform::widen(path), std::ios::binary);
			if (!in)
				throw std::runtime_error("Cannot open properties file '" + path + "'");
			std::string text;
			char chunk[64 * 1024];
			// The last read usually comes up short and fails, yet gcount still tells how many
			// bytes it brought; without that second test the tail of the file would be lost.
			while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0)
			{
				text.append(chunk, size_t(in.gcount()));
				if (std::streamsize(text.size()) > kMaxParameterFileBytes)
					throw std::runtime_error("The properties file '" + path + "' is larger than " +
											 std::to_string(kMaxParameterFileBytes) + " bytes");
			}
			// Reaching the end sets only the eof and fail bits, so the bad bit here means a real
			// read error.
			if (in.bad())
				throw std::runtime_error("Cannot read properties file '" + path + "'");
			return PropertiesIO::loadFromXMLString(text);
		}

		/// Reads a key into the value when present; true when it was present and readable.
		template <typename T>
		bool readKey(const Properties* block, const char* key, T& value)
		{
			// An absent key leaves the value as it was, which lets callers keep a default or an
			// earlier block's value.
			return block && block->contains(key) && block->param(key, value);
		}

		void writeOption(Properties* p, const char* key, const auto& value, int type, const char* attributes)
		{
			p->setParam(key, value);
			p->setParamType(key, type);
			p->setParamAttributes(key, attributes);
		}
	}

	ConeBeamReconLoader::ConeBeamReconLoader()
		: IoAlgorithm(IoAlgorithm::Load, IoAlgorithm::Folder)
		, NestedProgress(nullptr)
		, m_placeholderTarget(std::make_unique<SharedImageSet>())
	{
	}

	ConeBeamReconLoader::~ConeBeamReconLoader()
	{
		// The pre-processing's workers read the calibration maps, which may belong to the native-file
		// loader: end the pool first, then the loader, then the calibration; sets go last.
		m_preProcessing.reset();
		m_projectionLoader.reset();
		m_detectorCalibration.reset();
		m_parameters.reset();
		m_data.clear();
	}

	void ConeBeamReconLoader::compute()
	{
		setStatus(Running);
		// Set before configure runs, because a native file name in the parameter file is resolved
		// against this folder.
		m_folder = location();
		std::unique_ptr<Properties> file;
		try
		{
			file = readParameterXml((Filesystem::Path(m_folder) / Filesystem::Path("parameters.xml")).string());
		}
		catch (const std::exception& e)
		{
			// A missing or unreadable parameter file does not end the run: loading goes on with
			// what was configured before.
			LOG_ERROR(kConeBeamReconLoaderCategory, "Caught exception loading properties XML file");
			LOG_DEBUG(kConeBeamReconLoaderCategory, printable(e.what(), 512));
		}
		if (file)
		{
			LOG_INFO(kConeBeamReconLoaderCategory, "Found local parameter file.");
			// Comes after any configuration by the caller, so the keys of the file are applied
			// last and also decide the kind of source.
			configure(file.get());
		}
		load();
		if (wasCanceled())
		{
			// A cancelled load hands out nothing half-read.
			m_preProcessing.reset();
			// The raw-file reader is bound to the first set, which goes next. The native loader is
			// kept, since configure made it and load expects to find it.
			if (m_sourceKind != NativeFile)
				m_projectionLoader.reset();
			m_data.clear();
			setStatus(Cancelled);
			return;
		}
		// Runs backwards so that an erase never moves an entry still to be visited. The decrement
		// inside the test ends the loop at index 0 without wrapping the unsigned counter.
		for (size_t i = m_data.size(); i-- > 0;)
			if (m_data[i]->size() == 0)
				m_data.erase(m_data.begin() + std::ptrdiff_t(i));
		if (!m_data.empty())
		{
			m_data.front()->properties().setParam("filename", location());
			// Frames left unconverted or without their records are handed out, but the load is no success.
			if (!m_preProcessingFailed && !m_sideFilesRefused)
				setStatus(Success);
		}
		else
			LOG_ERROR(kConeBeamReconLoaderCategory, "Nothing was loaded from " << printable(location(), 256));
	}

	std::string ConeBeamReconLoader::resolveAgainstFolder(const std::string& path) const
	{
		// A file named by a parameter file is taken in that file's folder, never in the working directory.
		if (path.empty() || m_folder.empty() || !Filesystem::Path(path).isRelative())
			return path;
		try
		{
			// With the folder "scan" and the path "set.dat" this is the absolute form of
			// scan/set.dat. If the path cannot be formed, the name is returned unchanged.
			return (Filesystem::Path(m_folder) / Filesystem::Path(path)).makeAbsolute().string();
		}
		catch (const std::exception&)
		{
			return path;
		}
	}

	// Called by the host and again by compute with the folder's file. A native file name settles
	// everything by itself; otherwise the tree is kept for readParameterFile, which looks at it
	// only when load runs.
	void ConeBeamReconLoader::configure(const Properties* p)
	{
		if (!p)
			return;
		IoAlgorithm::configure(p);
		std::string nativeFile;
		if (readKey(p, "ostrelan_filename", nativeFile))
		{
			m_sourceKind = NativeFile;
			// The loader needs a set at construction, but none exists before load. The placeholder
			// fills that place until frameCount names the real target.
			auto loader = std::make_unique<ProjectionOstrelanFileLoader>(*m_placeholderTarget);
			loader->setFileName(resolveAgainstFolder(nativeFile));
			loader->setFileProgress(progress());
			loader->setProgress(this);
			// The old loader may own calibration maps that the pre-processing's workers still
			// read, so the workers end before the loader is replaced.
			m_preProcessing.reset();
			m_projectionLoader = std::move(loader);
			return;
		}
		if (!m_parameters)
			m_parameters = std::make_unique<Properties>("Properties");
		m_parameters->copyFrom(*p, Properties::CopyAll);
		// Decided afresh on each call: raw files, unless one of the series below names shared
		// memory as its source.
		m_sourceKind = RawFiles;
		if (const Properties* data = std::as_const(*m_parameters).subProperties("Data"))
			for (const Properties* series : data->subPropertiesAll("Series"))
			{
				std::string source;
				if (readKey(series, "source", source) && source == "shared_memory")
					m_sourceKind = SharedMemory;
			}

		bool detectorValues = false, downsampling = false;
		int frameSkip = 0, rotate = 0, flip = 0, bits = 0;
		// setOptions overwrites the whole group, so it is called only when at least one key was
		// found; the keys missing then count as false or 0. The |= does not short-circuit, so each
		// key is read even after a hit.
		bool any = false;
		any |= readKey(p, "originalValues", detectorValues);
		any |= readKey(p, "downsampling", downsampling);
		any |= readKey(p, "frameSkip", frameSkip);
		any |= readKey(p, "rotate", rotate);
		any |= readKey(p, "flip", flip);
		any |= readKey(p, "bits", bits);
		if (any)
			setOptions(detectorValues, downsampling, frameSkip, rotate, flip, bits, Eigen::Vector4i::Zero());
	}

	void ConeBeamReconLoader::setOptions(bool detectorValues, bool downsampling, int frameSkip, int rotate, int flip, int bits,
										 const Eigen::Vector4i& cropping)
	{
		if ((rotate == 1 || rotate == 2) && flip >= 1)
			LOG_WARN("ConeBeamReconLoader",
					 "This kind of configuration of the algorithm is known to fail: rotate = " << rotate << ", flip = " << flip);
		// The depth is left out on purpose of this flag: a call with only bits = 14 leaves it
		// false, and bitsGiven still reports the depth. With everything at its default the
		// folder's own settings stand.
		m_optionsGiven = detectorValues || downsampling || frameSkip > 0 || flip > 0 || rotate > 0;
		m_optionDetectorValues = detectorValues;
		m_optionDownsampling = downsampling;
		m_optionFrameSkip = frameSkip;
		m_optionRotate = rotate;
		m_optionFlip = flip;
		m_optionBits = bits;
		m_optionCropping = cropping;
	}

	// Reports what is in effect: the pre-processing's state if there is one, else the options
	// given. With neither, the first two flags, rotate and flip are not written, so callers must
	// initialise them.
	void ConeBeamReconLoader::options(bool& detectorValues, bool& downsampling, int& frameSkip, int& rotate, int& flip,
									  int& bits) const
	{
		if (m_preProcessing)
			m_preProcessing->options(detectorValues, downsampling, rotate, flip);
		else if (m_optionsGiven)
		{
			detectorValues = m_optionDetectorValues;
			downsampling = m_optionDownsampling;
			rotate = m_optionRotate;
			flip = m_optionFlip;
		}
		// A frame skip or depth given as an option is the one the next load takes; until one is given, the
		// loader's own (the last folder's).
		frameSkip = m_optionsGiven && m_optionFrameSkip >= 0 ? m_optionFrameSkip : m_frameSkip;
		bits = bitsGiven() ? m_optionBits : m_bits;
	}

	void ConeBeamReconLoader::configuration(Properties* p) const
	{
		if (!p)
			return;
		// Values already present in the target win over those of the stored parameter tree.
		if (m_parameters)
			p->copyFrom(*m_parameters, Properties::KeepExistingValues);
		if (!m_data.empty())
		{
			Properties* data = p->subProperties("Data", true);
			for (const auto& set : m_data)
				if (Utils::isConeBeamData(*set))
					Utils::getConeBeamMetadata(*set).configuration(data->subProperties("Series", true));
		}
		if (m_preProcessing)
			m_preProcessing->configuration(p->subProperties("ReconLoader", true));

		bool detectorValues = false, downsampling = false;
		int frameSkip = 0, rotate = 0, flip = 0, bits = 0;
		options(detectorValues, downsampling, frameSkip, rotate, flip, bits);
		writeOption(p, "originalValues", detectorValues, 2, "label: 'detector values', useroption: r");
		writeOption(p, "downsampling", downsampling, 2, "useroption: r");
		writeOption(p, "frameSkip", frameSkip, 3, "label: 'skip frames', useroption: r, min: 0, max: 999");
		writeOption(p, "rotate", rotate, 8, "values:'none, 90° left, 90° right, 180°', useroption: r");
		writeOption(p, "flip", flip, 8, "values:'none, horizontal, vertical', useroption: r");
		writeOption(p, "bits", bits, 3, "label: 'number of bits', useroption: r, min: 0, max: 16");
	}

	// Derives the volume's grid from size and resolution, and passes on the projection size
	// whether or not a grid results.
	void ConeBeamReconLoader::configureVolume(const Properties* block)
	{
		if (!block)
			return;
		double reconSize = 0.0;
		int resRecon = 0;
		const bool haveSize = readKey(block, "reconSize", reconSize);
		const bool haveRes = haveSize && readKey(block, "resRecon", resRecon);
		// The descriptor starts without voxels; the first grid announced stays.
		const bool gridGiven = m_volumeDescriptor.isValid() && m_volumeDescriptor.dimensions().prod() > 0;
		if (haveSize && haveRes && resRecon > 0 && reconSize > 0 && std::isfinite(reconSize) && !gridGiven)
		{
			int resReconZ = 0;
			readKey(block, "resReconZ", resReconZ);
			// Without a usable resReconZ the grid becomes a cube.
			if (resReconZ <= 0)
				resReconZ = resRecon;
			// Voxel counts are ints throughout the image model.
			if (double(resRecon) * double(resRecon) * double(resReconZ) > double(std::numeric_limits<int>::max()))
			{
				LOG_WARN(kConeBeamReconLoaderCategory, "Ignoring the grid of " << resRecon << " x " << resRecon << " x " << resReconZ
																<< " voxels: too many");
				// The refused grid does not spoil the rest of the block; the projection size is
				// still taken.
				return readProjectionSize(block);
			}
			ImageDescriptor descriptor(PixelType::HFloat, resRecon, resRecon, resReconZ, 1);
			// A reconSize of 256 with resRecon 512 gives a spacing of 0.5. It is used for z too,
			// so resReconZ changes the height of the volume and not the voxel's shape.
			const double spacing = reconSize / resRecon;
			descriptor.setSpacing(spacing, spacing, spacing, true);
			m_volumeDescriptor = descriptor;
		}
		readProjectionSize(block);
	}

	void ConeBeamReconLoader::readProjectionSize(const Properties* block)
	{
		// Keys that are missing keep the number from an earlier block.
		readKey(block, "resProjX", m_projWidth);
		readKey(block, "resProjY", m_projHeight);
		readKey(block, "numProj", m_projNum);
	}

	void ConeBeamReconLoader::createLoader()
	{
		SharedImageSet* first = firstDataset();
		if (!first)
			return;
		if (m_sourceKind == NativeFile)
			m_projectionLoader = std::make_unique<ProjectionOstrelanFileLoader>(*first);
		else
			m_projectionLoader = std::make_unique<ProjectionRawFileLoader>(*first);
	}

	// Creates the sets the parameter tree describes. The "Series" blocks come first, then a
	// top-level "Recon3DPars", then "Geometry"; the later two count only while there is no set
	// yet. load has emptied the list before, and m_parameters must not be null.
	void ConeBeamReconLoader::readParameterFile()
	{
		Properties& parameters = *m_parameters;
		if (const Properties* calibration = std::as_const(parameters).subProperties("Calibration"))
		{
			// This depth comes from the folder; applyOptions may replace it afterwards.
			readKey(calibration, "path", m_calibrationPath);
			readKey(calibration, "depth", m_bits);
		}
		if (const Properties* data = std::as_const(parameters).subProperties("Data"))
		{
			const auto series = data->subPropertiesAll("Series");
			if (!series.empty())
			{
				// Must precede the clear, since the pre-processing and a raw-file reader refer to
				// the first set.
				releaseFrameChain();
				m_data.clear();
				for (const Properties* block : series)
				{
					auto set = Utils::makeConeBeamData();
					Utils::getConeBeamMetadata(*set).configure(block);
					configureVolume(block->subProperties("Recon3DPars"));
					m_data.push_back(std::move(set));
				}
			}
		}
		if (const Properties* recon = std::as_const(parameters).subProperties("Recon3DPars"); recon && m_data.empty())
		{
			auto set = Utils::makeConeBeamData();
			// Configured from the whole tree, unlike a series, which is configured from its own
			// block.
			Utils::getConeBeamMetadata(*set).configure(&parameters);
			configureVolume(recon);
			m_data.push_back(std::move(set));
		}
		if (const Properties* geometry = std::as_const(parameters).subProperties("Geometry"); geometry && m_data.empty())
		{
			auto set = Utils::makeConeBeamData();
			Utils::getConeBeamMetadata(*set).configure(&parameters);
			// The names of the side files are only noted here; loadMatrices passes them on once
			// the frames are in.
			readKey(geometry, "matrices", m_matricesFile);
			readKey(geometry, "isoMatrices", m_isoMatricesFile);
			readKey(geometry, "timestamps", m_timestampsFile);
			readKey(geometry, "resProjX", m_projWidth);
			readKey(geometry, "resProjY", m_projHeight);
			readKey(geometry, "binning", m_binning);
			m_data.push_back(std::move(set));
		}
		int loadSkip = 0;
		// The file gives a step, while m_frameSkip holds the frames left out between two that are
		// read: a loadSkip of 3 becomes 2, and frames 0, 3, 6 are read.
		if (readKey(std::as_const(parameters).subProperties("ReconLoader"), "loadSkip", loadSkip))
		{
			// Every loadSkip-th frame is read: below 1 there is no step through the frames.
			if (loadSkip >= 1)
				m_frameSkip = loadSkip - 1;
			else
				LOG_WARN(kConeBeamReconLoaderCategory, "Ignoring \"loadSkip\" " << loadSkip << ": it must be at least 1");
		}
	}

	// A positive depth counts by itself. Zero counts only alongside another option, and a negative
	// one does not count at all.
	bool ConeBeamReconLoader::bitsGiven() const { return m_optionBits > 0 || (m_optionsGiven && m_optionBits >= 0); }

	// Lays the options over what the folder's "ReconLoader" block set, so it has to run after that
	// block was applied. It needs an existing pre-processing object. Negative values for frame
	// skip, rotation and flip leave the folder's setting alone.
	void ConeBeamReconLoader::applyOptions()
	{
		ProjectionPreProcessing& pre = *m_preProcessing;
		// A depth is taken also when it is the only option given: it changes nothing else of the folder's
		// settings.
		if (bitsGiven())
		{
			m_bits = m_optionBits;
			pre.setInputDepth(m_optionBits);
		}
		if (!m_optionsGiven)
			return;
		pre.setOrigVal(m_optionDetectorValues);
		pre.setDownSample(m_optionDownsampling);
		// Every reader steps by frame skip + 1; a skip beyond the frames loads the first one alone either way.
		if (m_optionFrameSkip >= 0)
			m_frameSkip = std::min(m_optionFrameSkip, std::numeric_limits<int>::max() - 1);
		if (m_optionRotate >= 0)
		{
			// Both directions are set each time, so that choosing one also clears the other.
			pre.setRotateLeft(m_optionRotate == 1);
			pre.setRotateRight(m_optionRotate == 2);
			if (m_optionRotate == 3)
			{
				pre.setFlipHorizontal(true);
				pre.setFlipVertical(true);
			}
		}
		if (m_optionFlip >= 0)
		{
			// A half turn equals both flips together, so a requested flip cancels one of them.
			// With rotate 3 and flip 1, horizontal becomes false and vertical true, which is the
			// half turn followed by a horizontal flip.
			pre.setFlipHorizontal((m_optionRotate == 3) != (m_optionFlip == 1));
			pre.setFlipVertical((m_optionRotate == 3) != (m_optionFlip == 2));
		}
		// An all-zero cropping means that none was given.
		if (!m_optionCropping.isZero())
			pre.setCropping(m_optionCropping);
	}

	void ConeBeamReconLoader::releaseFrameChain()
	{
		// The pre-processing and a raw-file reader are bound to the first set: once it goes, a later load
		// builds them afresh and hands the calibration over again.
		m_preProcessing.reset();
		if (m_sourceKind != NativeFile)
			m_projectionLoader.reset();
		// Goes after the pre-processing, whose workers read these maps.
		m_detectorCalibration.reset();
		// Cleared so that initCalibration does its work again for the next pre-processing object.
		m_calibrated = false;
	}

	// Replaces the sets and loads anew. The order matters: the native file supplies the parameter
	// tree, the tree supplies the sets, the first set is needed to build the pre-processing, and
	// the options come last before frames are read.
	void ConeBeamReconLoader::load()
	{
		m_preProcessingFailed = false;
		m_sideFilesRefused = false;
		// Sets of an earlier load are replaced, never appended to.
		if (!m_data.empty())
		{
			releaseFrameChain();
			m_data.clear();
		}
		if (m_sourceKind == NativeFile)
		{
			auto* native = dynamic_cast<ProjectionOstrelanFileLoader*>(m_projectionLoader.get());
			if (!native)
				return;
			// Opened ahead of the parameters, because the configuration inside the file takes the
			// place of the stored tree.
			native->open();
			if (const Properties* config = native->configuration())
			{
				m_parameters = std::make_unique<Properties>("Properties");
				m_parameters->copyFrom(*config, Properties::CopyAll);
			}
		}
		if (m_parameters)
			readParameterFile();
		// Ensures at least one set, which the front() below relies on.
		if (m_data.empty())
			m_data.push_back(Utils::makeConeBeamData());
		if (!m_preProcessing)
		{
			m_preProcessing = std::make_unique<ProjectionPreProcessing>(*m_data.front());
			if (m_parameters)
				if (const Properties* block = std::as_const(*m_parameters).subProperties("ReconLoader"))
					m_preProcessing->configure(block);
		}
		applyOptions();
		for (size_t i = 0; i < m_data.size(); ++i)
			loadDataset(i);
	}

	// Gives the folder to read from and also records it in the set's metadata, except for a native
	// file. A set's own folder is taken relative to the loader's; if that path cannot be formed,
	// the loader's folder is used.
	std::string ConeBeamReconLoader::datasetFolder(SharedImageSet& dataset) const
	{
		if (m_sourceKind == NativeFile)
			return m_folder;
		ConeBeamMetadata& metadata = Utils::getConeBeamMetadata(dataset);
		std::string folder = m_folder;
		const std::string own = metadata.p_folder.value();
		if (!own.empty())
		{
			folder = own;
			if (!m_folder.empty())
			{
				try
				{
					folder = (Filesystem::Path(m_folder) / Filesystem::Path(own)).makeAbsolute().string();
				}
				catch (const std::exception&)
				{
					folder = m_folder;
				}
			}
		}
		// The assignment fires the parameter's change signal when the folder changed.
		metadata.p_folder = folder;
		return folder;
	}

	// Besides counting, this prepares the reader: it scans the folder for raw files, or points the
	// native loader at the set. It therefore has to be called before the reader's load. A result
	// of 0 ends the loading of the set.
	int ConeBeamReconLoader::frameCount(SharedImageSet& dataset, const std::string& folder)
	{
		switch (m_sourceKind)
		{
			case RawFiles:
				if (auto* raw = dynamic_cast<ProjectionRawFileLoader*>(m_projectionLoader.get()))
					return raw->scanDirectory(folder);
				return 0;
			case SharedMemory:
				// The count comes from the parameter file alone; the pre-processing sizes its tables by it.
				if (m_projNum > kMaxSharedMemoryFrames)
				{
					LOG_WARN(kConeBeamReconLoaderCategory, "Ignoring \"numProj\" " << m_projNum << ": more than " << kMaxSharedMemoryFrames << " frames");
					return 0;
				}
				// Nothing here hands frames over through shared memory: the series stays empty.
				LOG_ERROR(kConeBeamReconLoaderCategory, "The series takes its " << m_projNum
															 << " frames from shared memory, which this loader cannot read; no frame is loaded");
				return m_projNum;
			default:
				if (auto* native = dynamic_cast<ProjectionOstrelanFileLoader*>(m_projectionLoader.get()))
				{
					// Replaces the placeholder set, or the set of an earlier load, as the
					// destination of the frames.
					native->setFrameTarget(&dataset);
					if (!native->isOpen())
						LOG_ERROR(kConeBeamReconLoaderCategory, "The native data file " << printable(native->fileName(), 256)
																	 << " could not be read as an acquisition");
					else if (native->frameCount() == 0)
						LOG_ERROR(kConeBeamReconLoaderCategory, "The native data file " << printable(native->fileName(), 256)
																	 << " holds no projections");
					return native->frameCount();
				}
				return 0;
		}
	}

	void ConeBeamReconLoader::loadDataset(size_t index)
	{
		SharedImageSet& dataset = *m_data[index];
		// Resolved ahead of the index test, so later sets get their folder recorded even though
		// they receive no frames.
		const std::string folder = datasetFolder(dataset);
		if (index > 0)
		{
			// The pre-processing and the frame readers serve the first set only; frames of this block would
			// land in another dataset's set.
			LOG_WARN(kConeBeamReconLoaderCategory, "ConeBeamData with multiple datasets detected which is currently not supported.");
			return;
		}
		if (!m_projectionLoader)
		{
			createLoader();
			if (!m_projectionLoader)
				return;
			m_projectionLoader->setProgress(this);
		}
		const int n = frameCount(dataset, folder);
		if (n <= 0)
			return;
		m_sourceFrames = n;
		initCalibration();
		// Cannot overflow: both sources of m_frameSkip, the option and the file's loadSkip, stay
		// at or below the largest int minus 1.
		const int step = m_frameSkip + 1;
		// Queueing starts behind the frames the set already holds.
		m_framesScheduled = dataset.size();
		if (m_preProcessingEnabled)
		{
			// The number of frames a stepped read yields: with 10 frames and a skip of 2 the step
			// is 3, and 9 / 3 + 1 = 4 stands for frames 0, 3, 6 and 9.
			m_preProcessing->init((n - 1) / step + 1, true);
			// Workers may already convert queued frames while the reader adds more, so both sides
			// use the same mutex. Without pre-processing there is none to share.
			m_projectionLoader->setMutex(m_preProcessing->mutex());
		}
		else
			m_projectionLoader->setMutex(nullptr);
		m_projectionLoader->load(m_frameSkip);
		// Picks up frames that arrived after the reader's last progress report; without it they
		// would stay unconverted.
		if (m_preProcessingEnabled)
			scheduleNewFrames();
		if (dataset.size() == 0)
			return;
		// A false result after a cancel is no failure of the conversion, so it is not reported as
		// one.
		if (m_preProcessingEnabled && !m_preProcessing->process(progress()) && !wasCanceled())
		{
			LOG_ERROR(kConeBeamReconLoaderCategory, "The pre-processing could not convert every frame; the frames are not usable as they are");
			m_preProcessingFailed = true;
		}
		// Runs when the set is filled, because the records are matched against the frames it
		// really holds. A native file is left out.
		if (m_sourceKind != NativeFile && !loadMatrices(&dataset))
		{
			LOG_ERROR(kConeBeamReconLoaderCategory, "A geometry or timestamps file of " << printable(folder, 256)
																	  << " was refused (see the warnings); the frames lack part of their records");
			m_sideFilesRefused = true;
		}
	}

	// Hands the calibration to the pre-processing once; releaseFrameChain makes it due again. The
	// flag is set even if no calibration was found, so the search is not repeated.
	void ConeBeamReconLoader::initCalibration()
	{
		if (m_calibrated || m_detectorCalibration)
			return;
		SharedImageSet* first = firstDataset();
		if (!m_preProcessing && first)
			m_preProcessing = std::make_unique<ProjectionPreProcessing>(*first);
		if (m_sourceKind == NativeFile)
			useNativeFileCalibration();
		else if (m_parameters)
			if (Properties* block = m_parameters->subProperties("Calibration"))
				useDetectorCalibration(*block);
		m_calibrated = true;
	}

	// Writes the resolved path and the frame size back into the stored parameter tree, since the
	// calibration is configured from that same block. Needs an existing pre-processing object.
	void ConeBeamReconLoader::useDetectorCalibration(Properties& block)
	{
		if (!m_folder.empty() && !m_calibrationPath.empty())
		{
			std::string path;
			try
			{
				path = (Filesystem::Path(m_folder) / Filesystem::Path(m_calibrationPath)).makeAbsolute().string();
			}
			catch (const std::exception&)
			{
				path.clear();
			}
			// A folder that is not there means working without calibration, and the path is left
			// as it was.
			if (path.empty() || !Filesystem::Directory(path).exists())
				return;
			m_calibrationPath = path;
			block.setParam("path", path);
		}
		const ImageDescriptor format = m_projectionLoader ? m_projectionLoader->format() : ImageDescriptor();
		block.setParam("width", format.width);
		block.setParam("height", format.height);
		auto calibration = std::make_unique<DetectorCalibration>();
		calibration->configure(&block);
		if (!calibration->calibrated())
			return;
		// These are plain pointers into the calibration object, which therefore has to outlive
		// their use by the pre-processing.
		const std::vector<TypedImage<float>*> gains = calibration->gainMaps();
		LOG_INFO(kConeBeamReconLoaderCategory, "Using " << gains.size() << " gain maps");
		m_preProcessing->setMask(calibration->defectMask());
		m_preProcessing->setOffsetMap(calibration->offsetMap());
		m_preProcessing->setGainMaps(gains);
		m_preProcessing->setWaterPreCorrectCoeffs(calibration->waterPreCorrectCoeffs());
		// A depth of 0 stands for none given and leaves the pre-processing's own.
		if (m_bits != 0)
			m_preProcessing->setInputDepth(m_bits);
		// Moving the unique_ptr does not move the object, so the map pointers handed over above
		// stay valid.
		m_detectorCalibration = std::move(calibration);
	}

	// Hands over the maps the native loader offers, so that loader must not go before the
	// pre-processing does.
	void ConeBeamReconLoader::useNativeFileCalibration()
	{
		auto* native = dynamic_cast<ProjectionOstrelanFileLoader*>(m_projectionLoader.get());
		if (!native || !m_preProcessing)
			return;
		m_preProcessing->setMask(native->mask());
		m_preProcessing->setOffsetMap(native->offsetMap());
		m_preProcessing->setGainMaps(native->gainMaps());
		LOG_INFO(kConeBeamReconLoaderCategory, "Using " << native->gainMaps().size() << " gain maps");
		if (m_bits != 0)
			m_preProcessing->setInputDepth(m_bits);
	}

	void ConeBeamReconLoader::scheduleNewFrames()
	{
		SharedImageSet* first = firstDataset();
		if (!first || !m_preProcessing)
			return;
		// The task's step counts visited files for some readers (turn masks, header frames), so the frames
		// to queue are those the set gained since the last update, each exactly once.
		const int size = first->size();
		// The counter is a member, so each call resumes where the last one stopped, whether it
		// came from a progress report or from loadDataset.
		for (; m_framesScheduled < size; ++m_framesScheduled)
			m_preProcessing->scheduleFrame(m_framesScheduled);
	}

	void ConeBeamReconLoader::onTaskUpdated(const Progress::Task* task)
	{
		if (!task)
			return;
		// Done on every report, ahead of the thinning below, so conversion does not wait for a
		// report that is passed on.
		if (m_preProcessingEnabled && m_projectionLoader)
			scheduleNewFrames();
		const int step = task->currentStep();
		const int steps = task->numSteps();
		// Passes on about a hundred reports: with 1000 steps every tenth, with 50 steps each one,
		// as the divisor is at least 1. The final step is passed on in any case.
		if (progress() && (step % std::max(1, steps / 100) == 0 || step == steps))
			NestedProgress::onTaskUpdated(task);
	}

	void ConeBeamReconLoader::setProgress(Progress* p)
	{
		IoAlgorithm::setProgress(p);
		setParentProgress(p);
		// The native loader keeps a separate progress for its file, which has to follow the
		// change; configure sets it only for a loader created later.
		if (auto* native = dynamic_cast<ProjectionOstrelanFileLoader*>(m_projectionLoader.get()))
			native->setFileProgress(p);
	}

	OwningDataList ConeBeamReconLoader::takeOutput()
	{
		OwningDataList out;
		// The sets move to the output first, so the first set is still alive while
		// releaseFrameChain stops the workers that use it.
		for (auto& set : m_data)
			out.add(std::move(set));
		m_data.clear();
		// The first set now belongs to the caller.
		releaseFrameChain();
		return out;
	}

	bool ConeBeamReconLoader::loadMatrices(SharedImageSet* dataset) const
	{
		// Without a set there is nothing to refuse, so this counts as success.
		if (!dataset)
			return true;
		ReconFolderMatrixInputs inputs;
		inputs.isoMatricesFile = m_isoMatricesFile;
		inputs.timestampsFile = m_timestampsFile;
		inputs.matricesFile = m_matricesFile;
		inputs.calibrationPath = m_calibrationPath;
		inputs.folder = m_folder;
		inputs.binning = m_binning;
		inputs.frameSkip = m_frameSkip;
		// Each frame takes the records of the file it was read from: turns pick files by number, and a file
		// that could not be read (short, unreadable) leaves out its records, not those of the last file.
		if (m_projectionLoader && int(m_projectionLoader->loadedFrames().size()) == dataset->size())
			inputs.fileFrames = m_projectionLoader->loadedFrames();
		// If the reader's list of loaded frames does not match the set's size, fileFrames stays
		// empty and the frame skip is what remains to relate frames to records.
		return loadReconFolderMatrices(inputs, dataset);
	}
}
