/*
 * Moves projection matrices between text files and the geometry of an image set, a list of frame
 * geometries or a legacy cone-beam geometry. compute() first collects one width, height and
 * spacing per frame and then takes the load or the save path. A load reads the file, compares the
 * matrix count with the frame count, corrects mirrored OpenCV matrices and hands them to the
 * legacy or the modern route; both build their results aside and change the target only after the
 * frames have passed their checks. A save composes the complete text through the matching route
 * before it touches a file. m_usingLegacyGeometry picks the route in both directions, and m_files
 * collects what the current run read or wrote.
 */
#include "ct/io/ProjectionMatrixIoAlgorithm.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/Legacy/MatrixText.h"
#include "ct/Legacy/Vision.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"
#include "ct/io/ProjectionMatrixFiles.h"
#include "ct/io/TextSideFile.h"
#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/core/String.h"
#include "host/core/TemporaryFile.h"
#include "host/lib/DataList.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <algorithm>
#include <sstream>
#include <tuple>

namespace Ostrelan::CT
{
	namespace
	{
		/// Whether a file name given for a save names a file inside the save's folder: relative, and without
		/// a ".." component that would climb out of it.
		bool staysInsideFolder(const std::string& name)
		{
			// An empty name is accepted because saveProjectionMatrices() then uses the default
			// name of the format.
			if (name.empty())
				return true;
			// The colon in second place catches drive prefixes: "C:x.txt" is refused although it
			// starts with neither slash.
			if (name.front() == '/' || name.front() == '\\' || (name.size() > 1 && name[1] == ':'))
				return false;
			size_t start = 0;
			// The bound includes name.size() so that a trailing separator is handled: for "a/" the
			// second pass starts at 2, takes an empty part and leaves the loop.
			while (start <= name.size())
			{
				const size_t end = name.find_first_of("/\\", start);
				const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
				// Only a whole component counts. "a/../b" gives the parts "a" and "..", and is
				// refused at the second one, while "a..b" or "..a" passes.
				if (part == "..")
					return false;
				if (end == std::string::npos)
					break;
				start = end + 1;
			}
			return true;
		}

		const char* const kProjectionMatrixIoAlgorithmCategory = "CT.ProjectionMatrixIoAlgorithm";

		// Frame counts beyond this are refused: every count allocates its per-frame lists.
		constexpr int kProjectionMatrixIoAlgorithmMaxFrames = 1 << 20;

		// Labels and keys pair up by position. onModeChanged() offers a shorter list for saving,
		// which keeps the same key for each format, so a stored setting means the same in both
		// modes.
		const char* const kAllFormatValues = "OpenCV (3x4), OpenGL (4x4), Iso-matrices (4x4), Ini format, All formats";
		const char* const kAllFormatKeys = "0, 1, 2, 3, 4";

		// Image (millimetres, origin at the detector centre) to pixel coordinates.
		Eigen::Matrix3d imageToPixel(int w, int h, const Eigen::Vector2d& s)
		{
			Eigen::Matrix3d A;
			// Pixel centres lie on whole numbers, hence the half-pixel shift. With w = 4 and a
			// spacing of 0.5, the detector centre x = 0 maps to 1.5, between pixels 1 and 2, and
			// the left edge x = -1 maps to -0.5.
			A << 1.0 / s.x(), 0.0, w / 2.0 - 0.5, 0.0, 1.0 / s.y(), h / 2.0 - 0.5, 0.0, 0.0, 1.0;
			return A;
		}

		// Pixel to image coordinates, the inverse of imageToPixel.
		Eigen::Matrix3d pixelToImage(int w, int h, const Eigen::Vector2d& s)
		{
			Eigen::Matrix3d B;
			// With w = 4 and a spacing of 0.5, pixel 1.5 gives 0.5 * 1.5 + (0.5 - 2) * 0.5 = 0,
			// the detector centre again. Change this and imageToPixel together, because
			// correctReflections() relies on their product being the identity.
			B << s.x(), 0.0, (0.5 - w / 2.0) * s.x(), 0.0, s.y(), (0.5 - h / 2.0) * s.y(), 0.0, 0.0, 1.0;
			return B;
		}

		std::string defaultFileName(ProjectionMatrixIoAlgorithm::MatrixSerializationFormat format)
		{
			switch (format)
			{
			case ProjectionMatrixIoAlgorithm::OpenCV:
				return "P_CV.txt";
			case ProjectionMatrixIoAlgorithm::OpenGL:
				return "P_GL.txt";
			// Stands for the iso-matrices; saveProjectionMatrices() has turned away the formats
			// without a default name before it asks.
			default:
				return "IsoMatrices.txt";
			}
		}

		// The first frame whose width, height or spacing cannot describe a detector, in frame order; the
		// messages end with the action ("loading", "saving OpenCV").
		bool validSizes(const std::vector<int>& widths, const std::vector<int>& heights,
						const std::vector<Eigen::Vector2d>& spacings, const char* action)
		{
			// The three lists must be equally long, as frameSizes() fills them. Empty lists pass,
			// which lets an INI load without frames through to its own size check.
			for (size_t i = 0; i < widths.size(); ++i)
			{
				if (widths[i] <= 0 || heights[i] <= 0)
				{
					LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Width and height values in pixels cannot be 0 while " << action << " projection matrices.");
					return false;
				}
				if (spacings[i].x() == 0.0 || spacings[i].y() == 0.0)
				{
					LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Pixel spacing values in mm cannot be 0 while " << action << " projection matrices.");
					return false;
				}
			}
			return true;
		}

		// A frame geometry that cannot describe a frame ends the load before anything changes.
		bool usableFrame(const GeometryUtils::FullGeometryRepresentation& g, size_t frame, const Filesystem::File& file)
		{
			std::string problem;
			if (GeometryUtils::isUsableGeometry(g, problem))
				return true;
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Matrix " << frame << " of " << file.string() << " gives no usable geometry: " << problem
										   << ". Nothing was loaded.");
			return false;
		}
	}

	// What readMatrices() hands to the load routes. A read fills at most one of the two lists, 3x4
	// rows into cv or 4x4 matrices into gl, so the sum in count() is the number of matrices in the
	// file. For the INI format both stay empty.
	struct ProjectionMatrixIoAlgorithm::LoadedMatrices
	{
		std::vector<Matrix3x4d> cv;
		std::vector<Eigen::Matrix4d> gl;
		size_t count() const { return cv.size() + gl.size(); }
	};

	// ---- construction ----

	ProjectionMatrixIoAlgorithm::ProjectionMatrixIoAlgorithm(SharedImageSet& set)
		: m_set(&set)
	{
		// Taken from the metadata before the parameters are set up; from then on this flag decides
		// between the legacy and the modern compose and load methods.
		m_usingLegacyGeometry = set.components().getOrCreate<ConeBeamMetadata>()->usingLegacyGeometry();
		setupParameters();
		connectSignals();
	}

	ProjectionMatrixIoAlgorithm::ProjectionMatrixIoAlgorithm(GeometryList* geometry)
		: m_geometryList(geometry)
	{
		setupParameters();
		connectSignals();
	}

	ProjectionMatrixIoAlgorithm::ProjectionMatrixIoAlgorithm(ConeBeamGeometry* geometry)
		: m_legacyGeometry(geometry)
		, m_usingLegacyGeometry(true)
	{
		// setupParameters() is not run here, so the frame count is not filled in from a data
		// source: frameSizes() reads frames, width, height and spacing straight from the
		// parameters, which the caller has to set.
		connectSignals();
	}

	ProjectionMatrixIoAlgorithm::~ProjectionMatrixIoAlgorithm() { disconnectAll(); }

	bool ProjectionMatrixIoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		// Exactly one data set is accepted, and it must be an X-ray image set with cone-beam data.
		if (data.size() != 1)
			return false;
		SharedImageSet* set = data.getImage(Data::ImageSet, Data::XRay);
		if (!set || !Utils::isConeBeamData(*set))
			return false;
		// A null pointer only asks whether the data fits. Otherwise the caller receives an object
		// made with new.
		if (algorithm)
			*algorithm = new ProjectionMatrixIoAlgorithm(*set);
		return true;
	}

	void ProjectionMatrixIoAlgorithm::setupParameters()
	{
		// The entries of both strings correspond by position, so a label added to one needs its
		// key in the other.
		const auto choice = [](ParameterBase& p, const char* values, const char* keys) {
			p.setParamType(PropertiesDetail::TypeChoice);
			p.setAttribute("values", values);
			p.setAttribute("keys", keys);
		};
		choice(p_mode, "Load, Save", "0, 1");
		choice(p_matrixFormat, kAllFormatValues, kAllFormatKeys);
		choice(p_projectionCoordinateSpace, "Pixel, Image", "0, 1");
		choice(p_flipDirection, "None,X,Y", "0, 1, 2");
		p_outputFilename.setAttribute("hidden", p_mode.value() == Load ? "true" : "false");
		if (m_set)
		{
			// The number of images fixes the frame count, so it is shown but cannot be edited; for
			// a geometry list it is hidden instead.
			p_frames = m_set->size();
			p_frames.setAttribute("read-only", "true");
		}
		else if (m_geometryList)
		{
			p_frames = int(m_geometryList->size());
			p_frames.setAttribute("hidden", "true");
		}
		// For an image set frameSizes() ignores these three and asks the images. For a geometry
		// list it reads them although they are hidden, so they have to be set from code.
		for (ParameterBase* p : {static_cast<ParameterBase*>(&p_width), static_cast<ParameterBase*>(&p_height),
								 static_cast<ParameterBase*>(&p_pixelSpacing)})
			p->setAttribute("hidden", "true");
		// The constructors connect the signals after this method, so the attributes that depend on
		// the mode have to be applied by a direct call.
		onModeChanged();
	}

	void ProjectionMatrixIoAlgorithm::connectSignals()
	{
		// The lambdas capture this, so the connections must not outlive the object; the destructor
		// calls disconnectAll().
		p_mode.signalValueChanged.connect(this, [this] { onModeChanged(); });
		p_matrixFormat.signalValueChanged.connect(this, [this] { onMatrixFormatChanged(); });
	}

	void ProjectionMatrixIoAlgorithm::onModeChanged()
	{
		const bool save = p_mode.value() == Save;
		// One setting names a file to load or a folder to save into: its label and browser say which.
		p_path.setAttribute("type", save ? "OpenDirectory" : "OpenFile");
		p_path.setAttribute("label", save ? "path (folder to save into)" : "path (matrix file to load)");
		p_outputFilename.setAttribute("hidden", save ? "false" : "true");
		p_matrixFormat.setAttribute("values", save ? "OpenCV (3x4), OpenGL (4x4), Iso-matrices (4x4), All formats"
												   : kAllFormatValues);
		// Only the offered choices change, not the current value. If the INI format is still
		// selected after a switch to Save, saveProjectionMatrices() refuses it with a message.
		p_matrixFormat.setAttribute("keys", save ? "0, 1, 2, 4" : kAllFormatKeys);
	}

	void ProjectionMatrixIoAlgorithm::onMatrixFormatChanged()
	{
		// The coordinate space and the flip direction are read only for OpenCV matrices; the other
		// formats ignore both.
		const char* hidden = p_matrixFormat.value() == OpenCV ? "false" : "true";
		p_projectionCoordinateSpace.setAttribute("hidden", hidden);
		p_flipDirection.setAttribute("hidden", hidden);
	}

	std::optional<AlgorithmInputChecks::Misfit> ProjectionMatrixIoAlgorithm::settingConflict() const
	{
		// Returns the name of the offending setting with the reason, or nothing when the settings
		// fit together. computeLoad() and computeSave() still test for an empty path themselves.
		const bool load = p_mode.value() == Load;
		if (p_path.value().string().empty())
			return Misfit{"path", load ? "mode Load reads the matrix file it names, and none is given"
									   : "mode Save writes into the folder it names, and none is given"};
		if (load && p_matrixFormat.value() == AllFormats)
			return Misfit{"matrixFormat", "\"All formats\" is saved, one file of each format; a load reads one format, so give that one"};
		return std::nullopt;
	}

	// ---- compute ----

	std::optional<std::vector<Eigen::Vector2i>> ProjectionMatrixIoAlgorithm::outputFrameSizes() const
	{
		// Sizes per frame are known only for an image set; for the other two targets the result is
		// empty.
		return m_set ? Utils::frameSizes(*m_set) : std::nullopt;
	}

	void ProjectionMatrixIoAlgorithm::compute()
	{
		setStatus(Running);
		// Cleared before the first check, so that a run that stops early does not report the files
		// of the previous one.
		m_files.clear();
		if (!m_set && !m_geometryList && !m_legacyGeometry)
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Input does not exist");
			return;
		}
		FrameSizes sizes;
		// Comes before the choice of mode because both directions need the lists, and because it
		// brings p_frames up to date, which composeModern() reads later.
		if (!frameSizes(sizes))
			return;
		if (p_mode.value() == Load)
			computeLoad(sizes);
		else if (p_mode.value() == Save)
			computeSave(sizes);
	}

	bool ProjectionMatrixIoAlgorithm::frameSizes(FrameSizes& sizes)
	{
		if (m_set)
		{
			// Each image contributes its own size and spacing, so frames of a set may differ from
			// one another; only the x and y spacing matter for a projection.
			p_frames = m_set->size();
			for (int i = 0; i < m_set->size(); ++i)
			{
				const SharedImage* image = m_set->get(i);
				sizes.widths.push_back(image->dimensions().x());
				sizes.heights.push_back(image->dimensions().y());
				sizes.spacings.push_back(image->spacing().head<2>());
			}
			return true;
		}
		if (m_geometryList)
			p_frames = int(m_geometryList->size());
		// For a geometry list the value has just been set from the list; for a legacy geometry it
		// is what the caller gave.
		const int f = p_frames.value();
		// Both ends are allowed, 0 and 1048576. Zero has to pass, since an INI load runs only
		// without frames.
		if (f < 0 || f > kProjectionMatrixIoAlgorithmMaxFrames)
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "The number of frames " << f << " lies outside 0 to " << kProjectionMatrixIoAlgorithmMaxFrames << ".");
			return false;
		}
		// Without images there is a single detector size, so it is repeated for each frame and the
		// later code can index per frame in either case.
		sizes.widths.assign(size_t(f), p_width.value());
		sizes.heights.assign(size_t(f), p_height.value());
		sizes.spacings.assign(size_t(f), p_pixelSpacing.value());
		return true;
	}

	void ProjectionMatrixIoAlgorithm::computeLoad(const FrameSizes& sizes)
	{
		const Filesystem::File file = p_path.value().asFile();
		if (file.string().empty())
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Give \"path\": the matrix file to load.");
			return;
		}
		if (!file.exists())
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "This input file does not exist: " << file.string());
			return;
		}
		// The status is set before the signal goes out, so a listener already sees the result. The
		// signal is sent after a failed load as well.
		setStatus(loadProjectionMatrices(p_matrixFormat.value(), file, sizes));
		signalOutputChanged.emitSignal();
	}

	void ProjectionMatrixIoAlgorithm::computeSave(const FrameSizes& sizes)
	{
		const Filesystem::Directory folder = p_path.value().asDirectory();
		if (folder.string().empty())
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Give \"path\": the folder to save the matrices into.");
			return;
		}
		// Checked before the folder is created, so a refused name leaves nothing behind on disk.
		// "All formats" skips the check because it does not use the given name.
		if (p_matrixFormat.value() != AllFormats && !staysInsideFolder(p_outputFilename.value()))
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "The output file name \"" << printable(p_outputFilename.value(), 256)
															 << "\" leaves the output folder (an absolute name or one with \"..\"); nothing was saved.");
			return;
		}
		if (!folder.createRecursive())
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Could not create this folder: " << folder.string());
			return;
		}
		if (!folder.exists())
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "This output directory does not exist: " << folder.string());
			return;
		}
		if (p_matrixFormat.value() == AllFormats)
		{
			// Every format is tried, also after one failed.
			const Status cv = saveProjectionMatrices(OpenCV, folder, sizes, "");
			// The empty name makes each call fall back to its own default. A shared name would
			// make the three files overwrite one another.
			const Status gl = saveProjectionMatrices(OpenGL, folder, sizes, "");
			const Status iso = saveProjectionMatrices(IsoMatrices, folder, sizes, "");
			// One failed format makes the whole run an error, but files already written by the
			// others stay on disk and in m_files.
			setStatus(cv == Success && gl == Success && iso == Success ? Success : Error);
		}
		else
			setStatus(saveProjectionMatrices(p_matrixFormat.value(), folder, sizes, p_outputFilename.value()));
	}

	ConeBeamGeometry& ProjectionMatrixIoAlgorithm::legacyTarget() const
	{
		// Needs a legacy geometry or an image set; a geometry list alone has neither and must not
		// get here. The reference leads to the stored geometry itself, so a load should write
		// through it only after its checks.
		if (m_legacyGeometry)
			return *m_legacyGeometry;
		return m_set->components().getOrCreate<ConeBeamMetadata>()->geometry();
	}

	ProjectionMatrixIoAlgorithm::GeometryList ProjectionMatrixIoAlgorithm::modernGeometry() const
	{
		// The result is a separate list, so callers can work on it without touching the target. It
		// is empty when there is neither a set nor a list.
		if (m_set)
			return GeometryUtils::perFrameGeometry(*m_set);
		return m_geometryList ? *m_geometryList : GeometryList();
	}

	// ---- saving ----

	ProjectionMatrixIoAlgorithm::Status ProjectionMatrixIoAlgorithm::saveProjectionMatrices(
		MatrixSerializationFormat format, const Filesystem::Directory& folder, const FrameSizes& sizes,
		const std::string& fileName)
	{
		// The mode switch does not reset a selected INI format, so it can arrive here and gets a
		// message of its own.
		if (format == IniFormat)
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "INI files cannot be used to save matrices. Please select a compatible matrix serialization format.");
			return Error;
		}
		// This also catches AllFormats, which computeSave() must split into three calls first.
		if (format != OpenCV && format != OpenGL && format != IsoMatrices)
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Unknown matrix serialization format " << int(format) << ".");
			return Error;
		}
		std::string name = fileName;
		// The extension is looked for anywhere in the name: "run1" becomes "run1.txt", while
		// "run1.txt.old" stays as it is.
		if (name.empty())
			name = defaultFileName(format);
		else if (!String::contains(name, ".txt"))
			name += ".txt";

		// The whole content is composed and checked first: the file is opened (and so truncated) only
		// when it can be written.
		std::ostringstream content;
		if (!(m_usingLegacyGeometry ? composeLegacy(format, sizes, content) : composeModern(format, content)))
			return Error;

		// Written beside the file and renamed over it: a full disk leaves the old matrices whole.
		const Filesystem::File file(Filesystem::Path(folder.string() + "/" + name));
		// An empty return value means success; otherwise it holds the cause that goes into the
		// message.
		const std::string problem = Filesystem::writeWholeFile(file.string(), [&content](std::ostream& out) {
			out << content.str();
			return true;
		});
		if (!problem.empty())
		{
			// The sentence this error always began with (log filters may look for it); the cause follows.
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Could not create the file: " << file.string() << " (" << problem << ")");
			return Error;
		}
		if (m_usingLegacyGeometry && format == IsoMatrices)
		{
			LOG_WARN(kProjectionMatrixIoAlgorithmCategory, "Shared iso-matrix has been included in the saved iso-matrices.");
			LOG_WARN(kProjectionMatrixIoAlgorithmCategory, "Per-frame additional motion has \"not\" been included in the saved iso-matrices.");
		}
		LOG_INFO(kProjectionMatrixIoAlgorithmCategory, "Saved matrices to " << file.string());
		m_files.push_back(file.string());
		return Success;
	}

	bool ProjectionMatrixIoAlgorithm::composeLegacy(MatrixSerializationFormat format, const FrameSizes& sizes,
													std::ostream& out) const
	{
		const ConeBeamGeometry& G = legacyTarget();
		const int f = int(sizes.count());
		// Only the OpenCV conversion uses the image sizes and spacings, so the 4x4 formats can be
		// saved without them.
		if (format == OpenCV && !validSizes(sizes.widths, sizes.heights, sizes.spacings, "saving OpenCV"))
			return false;
		// An empty list is fine and counts as identity for each frame. Any other length has to
		// match, because the loop below indexes the list by frame.
		if (format == IsoMatrices && !G.m_frameIsoMatrices.empty() && G.m_frameIsoMatrices.size() != size_t(f))
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "The number of iso-matrices does not match with the number of frames!");
			return false;
		}
		for (int i = 0; i < f; ++i)
		{
			const size_t k = size_t(i);
			if (format == OpenCV)
			{
				// The conversion returns pixel coordinates, so only the Image setting needs the
				// extra step from pixels to millimetres.
				Matrix3x4d P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(
					G.matrix(i, f), sizes.widths[k], sizes.heights[k]);
				if (p_projectionCoordinateSpace.value() == Image)
					P = pixelToImage(sizes.widths[k], sizes.heights[k], sizes.spacings[k]) * P;
				MatrixText::writeMatrixLine(out, P);
			}
			else if (format == OpenGL)
				MatrixText::writeMatrixLine(out, G.matrix(i, f));
			else
			{
				const Eigen::Matrix4d frameIso =
					G.m_frameIsoMatrices.empty() ? Eigen::Matrix4d::Identity() : G.m_frameIsoMatrices[k];
				// The shared matrix stands on the right and so acts first. loadLegacy() stores
				// this product as the frame's matrix and sets the shared one to identity, so a
				// saved file gives the same product when loaded again.
				MatrixText::writeMatrixLine(out, Eigen::Matrix4d(frameIso * G.isoMatrix()));
			}
		}
		return true;
	}

	bool ProjectionMatrixIoAlgorithm::composeModern(MatrixSerializationFormat format, std::ostream& out) const
	{
		if (format == IsoMatrices)
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Iso-matrices cannot be saved. Please select a compatible matrix serialization format.");
			return false;
		}
		const GeometryList L = modernGeometry();
		// frameSizes() has set this count in the same run. A longer geometry list is accepted and
		// its surplus entries are ignored.
		const size_t f = size_t(p_frames.value());
		if (L.size() < f)
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "The frames have no geometry to save.");
			return false;
		}
		for (size_t i = 0; i < f; ++i)
		{
			// Dynamic in size because the result is 4x4 for OpenGL and 3x4 for OpenCV.
			Eigen::MatrixXd m;
			if (format == OpenGL)
				m = GeometryUtils::matrixGlToImage(L[i]);
			else if (p_projectionCoordinateSpace.value() == Image)
				m = GeometryUtils::matrixOpenCVToImage(L[i]);
			else
				m = GeometryUtils::matrixOpenCVToPixel(L[i]);
			// Stops at the first frame with an infinite or undefined entry. The lines composed so
			// far are only in memory, so no file is written.
			if (!m.allFinite())
			{
				LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Frame " << i << " has no geometry to save.");
				return false;
			}
			MatrixText::writeMatrixLine(out, m);
		}
		return true;
	}

	// ---- loading ----

	ProjectionMatrixIoAlgorithm::Status ProjectionMatrixIoAlgorithm::loadProjectionMatrices(
		MatrixSerializationFormat format, const Filesystem::File& file, const FrameSizes& sizes)
	{
		// Tested before the file is opened, because the conversions divide by the spacing and need
		// real image sizes.
		if (!validSizes(sizes.widths, sizes.heights, sizes.spacings, "loading"))
			return Error;
		LoadedMatrices loaded;
		if (!readMatrices(format, file, sizes.count(), loaded))
			return Error;
		const size_t f = sizes.count();
		// The counts must agree exactly, since everything after this indexes matrices and sizes
		// with the same number. An INI file adds no matrices here, so it passes only with zero
		// frames.
		if (loaded.count() != f)
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Loaded " << loaded.count() << " matrices for " << f << " frames. Abort setting geometry.");
			return Error;
		}
		// Must follow the count check, as it looks up the sizes by matrix index, and must precede
		// both routes, which decompose the corrected matrices.
		if (format == OpenCV)
			correctReflections(loaded, sizes);
		const Status status = m_usingLegacyGeometry ? loadLegacy(format, file, loaded, sizes)
													: loadModern(format, file, loaded, sizes);
		if (status == Success)
		{
			LOG_INFO(kProjectionMatrixIoAlgorithmCategory, "Loaded matrices from " << file.string());
			m_files.push_back(file.string());
		}
		return status;
	}

	bool ProjectionMatrixIoAlgorithm::readMatrices(MatrixSerializationFormat format, const Filesystem::File& file,
												   size_t expected, LoadedMatrices& loaded) const
	{
		// A file far longer than the frames is refused while reading, before it fills memory; a few lines
		// more still reach the count check with its message.
		const size_t most = std::min(kMaxMatrixFileMatrices, expected + 16);
		// With 10 frames the limit is 26: files of 11 to 26 matrices reach the count check, and a
		// 27th matrix ends the read with an error.
		if (format == OpenCV)
			return readMatrixFile3x4(file, loaded.cv, most);
		if (format == OpenGL || format == IsoMatrices)
			return readMatrixFile4x4(file, loaded.gl, most);
		// Nothing is read at this point; loadLegacyIni() opens the INI file later.
		if (format == IniFormat || format == AllFormats)
			return true;
		LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Unknown matrix serialization format " << int(format) << ".");
		return false;
	}

	void ProjectionMatrixIoAlgorithm::correctReflections(LoadedMatrices& loaded, const FrameSizes& sizes) const
	{
		for (size_t i = 0; i < loaded.cv.size(); ++i)
		{
			Matrix3x4d& P = loaded.cv[i];
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			// A matrix that cannot be decomposed is left as it is, and the later check of the
			// frame geometry decides about it. A proper rotation has determinant +1, so a negative
			// one shows a mirrored image axis.
			if (!ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, false) || !(R.determinant() < 0.0))
				continue;
			LOG_WARN(kProjectionMatrixIoAlgorithmCategory, "det(R) < 0: Rotation matrix indicates reflection. Applying correction using the flip direction.");
			Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
			switch (p_flipDirection.value())
			{
			case FlipX:
				LOG_INFO(kProjectionMatrixIoAlgorithmCategory, "Applying horizontal flip along the x-axis.");
				F(0, 0) = -1.0;
				break;
			case FlipY:
				LOG_INFO(kProjectionMatrixIoAlgorithmCategory, "Applying horizontal flip along the y-axis.");
				F(1, 1) = -1.0;
				break;
			case NoFlip:
				LOG_WARN(kProjectionMatrixIoAlgorithmCategory, "No flip direction specified. Updating rotation matrix to eliminate reflection.");
				// Negating the whole matrix changes the sign of the determinant but not the
				// projected points, because homogeneous coordinates ignore a common factor. No
				// image axis is mirrored in this case.
				F = -Eigen::Matrix3d::Identity();
				break;
			}
			// The flip is meant about the detector centre, so for pixel matrices it is wrapped in
			// the change to image coordinates and back. With w = 4, FlipX sends pixel x to 3 - x,
			// so 0 and 3 trade places. Matrices in Image space have their origin at the centre
			// already.
			if (p_projectionCoordinateSpace.value() == Pixel)
				F = imageToPixel(sizes.widths[i], sizes.heights[i], sizes.spacings[i]) * F *
					pixelToImage(sizes.widths[i], sizes.heights[i], sizes.spacings[i]);
			P = F * P;
		}
	}

	ProjectionMatrixIoAlgorithm::Status ProjectionMatrixIoAlgorithm::loadLegacy(MatrixSerializationFormat format,
																			   const Filesystem::File& file,
																			   LoadedMatrices& loaded,
																			   const FrameSizes& sizes)
	{
		if (format == OpenCV || format == OpenGL)
			return loadLegacyProjections(format, file, loaded, sizes);
		if (format == IniFormat)
			return loadLegacyIni(file, sizes);
		if (format == IsoMatrices)
		{
			// All matrices are tested before the first change, so one bad line leaves the geometry
			// as it was.
			for (size_t i = 0; i < loaded.gl.size(); ++i)
				if (!loaded.gl[i].allFinite() || !Eigen::FullPivLU<Eigen::Matrix4d>(loaded.gl[i]).isInvertible())
				{
					LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Matrix " << i << " of " << file.string()
												   << " is no volume placement (not finite or singular). Nothing was loaded.");
					return Error;
				}
			ConeBeamGeometry& G = legacyTarget();
			// Replaces the earlier per-frame matrices instead of multiplying with them.
			G.m_frameIsoMatrices = loaded.gl;
			LOG_WARN(kProjectionMatrixIoAlgorithmCategory, "The shared iso-matrix of cone-beam geometry has been set to identity matrix.");
			G.setIsoMatrix(Eigen::Matrix4d::Identity());
		}
		return Success;
	}

	ProjectionMatrixIoAlgorithm::Status ProjectionMatrixIoAlgorithm::loadLegacyProjections(
		MatrixSerializationFormat format, const Filesystem::File& file, LoadedMatrices& loaded, const FrameSizes& sizes)
	{
		ConeBeamGeometry& G = legacyTarget();
		const size_t f = sizes.count();
		// For OpenCV this copy already has f entries, which the loop edits in place. For OpenGL it
		// starts empty and the loop appends one converted matrix per frame. Either way P[i] ends
		// up in pixel coordinates.
		std::vector<Matrix3x4d> P = loaded.cv;
		for (size_t i = 0; i < f; ++i)
		{
			if (format == OpenGL)
				P.push_back(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(loaded.gl[i], sizes.widths[i],
																							   sizes.heights[i]));
			else if (p_projectionCoordinateSpace.value() == Image)
				P[i] = imageToPixel(sizes.widths[i], sizes.heights[i], sizes.spacings[i]) * P[i];
		}

		// The circle fit works in pixels, so it sees the matrices in pixel coordinates. Its pixel size comes
		// from the detector width when that is set, else from the first frame.
		const double detSizeX = G.m_pars[ConeBeamGeometry::DetSizeX];
		const double pixelSize = detSizeX > 0.0 ? detSizeX / sizes.widths[0] : sizes.spacings[0].x();
		Vision::DeviceParameters d;
		// The fit is tried only with three or more matrices, all of them finite. If it is skipped
		// or fails, d must not be used, but the load still goes on.
		const bool fitted = f >= 3 && std::all_of(P.begin(), P.end(), [](const Matrix3x4d& m) { return m.allFinite(); }) &&
							Vision::extractDeviceParametersFromProjectionMatrices(P, sizes.widths[0], sizes.heights[0],
																				  pixelSize, d);

		// Filled aside, so that an unusable frame can end the load while the stored geometry is
		// still complete.
		std::vector<Eigen::Matrix4d> projections(f), modelViews(f);
		for (size_t i = 0; i < f; ++i)
		{
			const auto g = GeometryUtils::frameGeometryFromOpenCVMatrix(P[i], sizes.widths[i], sizes.heights[i], sizes.spacings[i]);
			if (!usableFrame(g, i, file))
				return Error;
			std::tie(projections[i], modelViews[i]) = GeometryUtils::matrixComponentsGl(g);
			// The matrix from the file replaces the rebuilt projection: (gl * modelView⁻¹) *
			// modelView gives gl again, so the stored pair multiplies back to what was loaded.
			if (format == OpenGL)
				projections[i] = loaded.gl[i] * modelViews[i].inverse();
		}

		// Everything is checked: now the geometry changes.
		G.m_useMatrices = true;
		// The fitted circle only updates these eight parameters. The matrices from the file are
		// stored whether or not it succeeded.
		if (fitted)
		{
			G.m_pars[ConeBeamGeometry::SourcePatDistance] = d.sourcePatDistance;
			G.m_pars[ConeBeamGeometry::SourceDetDistance] = d.sourceDetDistance;
			G.m_pars[ConeBeamGeometry::AngleTilt] = d.angleTilt;
			G.m_pars[ConeBeamGeometry::AngleRange] = d.angleRange;
			G.m_pars[ConeBeamGeometry::DetOffsetX] = d.detOffsetX;
			G.m_pars[ConeBeamGeometry::DetRotation] = d.detRotation;
			G.m_pars[ConeBeamGeometry::DetShearX] = d.detShearX;
			G.m_pars[ConeBeamGeometry::DetShearY] = d.detShearY;
		}
		else
			LOG_WARN(kProjectionMatrixIoAlgorithmCategory, "No circular acquisition could be fitted to the " << f
																				  << " matrices; the geometry parameters are kept.");
		// Both lists are replaced together, because entry i of one belongs to entry i of the
		// other.
		G.m_projMatrices = std::move(projections);
		G.m_modelViewMatrices = std::move(modelViews);
		LOG_WARN(kProjectionMatrixIoAlgorithmCategory, "Individual iso-matrices have been cleared because they were already included in the projection matrices.");
		G.m_frameIsoMatrices.clear();
		LOG_WARN(kProjectionMatrixIoAlgorithmCategory, "The shared iso-matrix of cone-beam geometry has been set to identity matrix.");
		G.setIsoMatrix(Eigen::Matrix4d::Identity());
		LOG_WARN(kProjectionMatrixIoAlgorithmCategory, "Per-frame additional motion has been cleared.");
		G.m_framePars.clear();
		G.m_useFrameMotion = false;
		G.m_useFanBeam = false;
		return Success;
	}

	ProjectionMatrixIoAlgorithm::Status ProjectionMatrixIoAlgorithm::loadLegacyIni(const Filesystem::File& file,
																				  const FrameSizes& sizes)
	{
		// The tracker file is recognised by the extension "dat", not "ini".
		if (file.path().fullExtension() != "dat")
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Incompatible file extension with the INI format: " << file.string());
			return Error;
		}
		// The INI branch runs only without frames; the detector size then comes from "width" and "height".
		const int width = sizes.count() > 0 ? sizes.widths[0] : p_width.value();
		const int height = sizes.count() > 0 ? sizes.heights[0] : p_height.value();
		// Repeated here because validSizes() had no frames to look at and the values now come from
		// the parameters.
		if (width <= 0 || height <= 0)
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "Width and height values in pixels cannot be 0 while loading projection matrices.");
			return Error;
		}
		LOG_INFO(kProjectionMatrixIoAlgorithmCategory, "Loading INI file.");
		// Unlike loadLegacyProjections(), this appends one shot to the stored matrices and leaves
		// m_useMatrices as it was, so each further load adds another shot.
		return readIniGeometryFile(file, legacyTarget(), width, height) ? Success : Error;
	}

	ProjectionMatrixIoAlgorithm::Status ProjectionMatrixIoAlgorithm::loadModern(MatrixSerializationFormat format,
																			   const Filesystem::File& file,
																			   LoadedMatrices& loaded,
																			   const FrameSizes& sizes)
	{
		if (format == IniFormat)
		{
			LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "INI files can be only loaded with legacy geometry.");
			return Error;
		}
		if (format == AllFormats)
			return Success;
		const size_t f = sizes.count();
		GeometryList base;
		if (format == IsoMatrices)
		{
			// Iso-matrices hold no camera of their own. Each is multiplied from the right onto the
			// frame's present projection, so it acts on the volume before the camera does; loading
			// the same file into a geometry list again therefore multiplies it in again.
			base = modernGeometry();
			if (base.size() < f)
			{
				LOG_ERROR(kProjectionMatrixIoAlgorithmCategory, "The frames have no geometry to place the iso-matrices in. Nothing was loaded.");
				return Error;
			}
		}
		GeometryList frames;
		frames.reserve(f);
		for (size_t i = 0; i < f; ++i)
		{
			const int w = sizes.widths[i], h = sizes.heights[i];
			const Eigen::Vector2d& s = sizes.spacings[i];
			if (format == OpenCV)
			{
				// Changed in place, which is fine because the loaded matrices are not used again
				// after this loop.
				if (p_projectionCoordinateSpace.value() == Image)
					loaded.cv[i] = imageToPixel(w, h, s) * loaded.cv[i];
				frames.push_back(GeometryUtils::frameGeometryFromOpenCVMatrix(loaded.cv[i], w, h, s));
			}
			else if (format == OpenGL)
				frames.push_back(GeometryUtils::frameGeometryFromOpenGLMatrix(loaded.gl[i], w, h, s));
			else
				frames.push_back(GeometryUtils::frameGeometryFromOpenGLMatrix(
					GeometryUtils::matrixGlToImage(base[i]) * loaded.gl[i], w, h, s));
			// Numbers the frames in file order: three frames get (0, 3), (1, 3) and (2, 3).
			frames.back().persistentIndexAndRange = Eigen::Vector2i(int(i), int(f));
			// The target is written only after this loop, so returning here leaves it unchanged.
			if (!usableFrame(frames.back(), i, file))
				return Error;
		}
		if (m_set)
			return GeometryUtils::applyFullGeometryRepresentation(*m_set, frames) ? Success : Error;
		// For a geometry list f was taken from its size in the same run, so the index stays in
		// range and each entry is replaced.
		for (size_t i = 0; i < f; ++i)
			(*m_geometryList)[i] = frames[i];
		return Success;
	}
}
