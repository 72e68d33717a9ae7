#pragma once

#include "ct/data/FullGeometryRepresentation.h"
#include "host/core/Filesystem.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmInputChecks.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;

	/// Moves per-frame projection geometry between a target and the projection-matrix text files (see
	/// `ProjectionMatrixFiles.h`): "P_CV.txt" (3 × 4, pixel or image coordinates), "P_GL.txt" (4 × 4
	/// world-to-clip), "IsoMatrices.txt" (4 × 4 volume placement) and, for loading into the legacy
	/// geometry only, the INI tracker file (".dat").
	///
	/// The target is fixed at construction and borrowed: a cone-beam image set (legacy or per-frame
	/// geometry, whichever its metadata used then), a list of per-frame geometries, or a bare legacy
	/// geometry. Usable from code: construct, set the keys, `compute`, read `status` (0 success, 1 failure).
	/// Every failure is logged under "CT.ProjectionMatrixIoAlgorithm" and leaves the target unchanged; a
	/// save checks everything before it opens its file, so a failed save leaves an existing file as it was.
	class ProjectionMatrixIoAlgorithm : public Algorithm, public SignalReceiver, public AlgorithmInputChecks
	{
	public:
		static constexpr const char* kId = "ProjectionMatrixIoAlgorithm";
		static constexpr const char* kMenuPath = "CT;Projection Matrix IO Algorithm";

		enum Mode
		{
			Load = 0,
			Save = 1
		};
		enum MatrixSerializationFormat
		{
			OpenCV = 0,
			OpenGL = 1,
			IsoMatrices = 2,
			IniFormat = 3,
			AllFormats = 4
		};
		enum ProjectionCoordinateSpace
		{
			Pixel = 0,
			Image = 1
		};
		/// The flip that removes a reflection from loaded OpenCV matrices (X11 headers define "None").
		enum FlipDirection
		{
			NoFlip = 0,
			FlipX = 1,
			FlipY = 2
		};

		using GeometryList = std::vector<GeometryUtils::FullGeometryRepresentation>;

		/// On a cone-beam set; adds a default metadata when the set has none and takes its representation.
		explicit ProjectionMatrixIoAlgorithm(SharedImageSet& set);
		/// On a list of per-frame geometries (per-frame representation), updated in place by a load.
		explicit ProjectionMatrixIoAlgorithm(GeometryList* geometry);
		/// On a bare legacy geometry; "frames", "width", "height" and "pixelSpacing" describe the frames.
		explicit ProjectionMatrixIoAlgorithm(ConeBeamGeometry* geometry);
		~ProjectionMatrixIoAlgorithm() override;

		/// Exactly one entry, an image set of X-ray frames that is cone-beam data.
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		void compute() override;
		/// The frames of the cone-beam set, which it hands on with the geometry loaded or saved; none for a
		/// list or a bare geometry.
		std::optional<std::vector<Eigen::Vector2i>> outputFrameSizes() const override;
		/// No "path" (the file to load or the folder to save into), or a load of "All formats", which are
		/// only saved together.
		std::optional<Misfit> settingConflict() const override;

		SharedImageSet* coneBeamData() const { return m_set; }
		GeometryList* geometry() const { return m_geometryList; }
		/// The legacy geometry given to the constructor (null for an image set).
		ConeBeamGeometry* legacyGeometry() const { return m_legacyGeometry; }
		bool usingLegacyGeometry() const { return m_usingLegacyGeometry; }
		/// The files the last run read or wrote in full (empty until a run succeeded with one).
		const std::vector<std::string>& files() const { return m_files; }

		Parameter<Mode> p_mode{"mode", Load, this};
		Parameter<Filesystem::Path> p_path{"path", Filesystem::Path(), this};
		/// Name of the saved file inside "path" (".txt" added when missing); an absolute name or one with a
		/// ".." component is refused.
		Parameter<std::string> p_outputFilename{"outputFilename", "", this};
		Parameter<MatrixSerializationFormat> p_matrixFormat{"matrixFormat", OpenCV, this};
		Parameter<int> p_frames{"frames", 0, this};
		Parameter<int> p_width{"width", 0, this};
		Parameter<int> p_height{"height", 0, this};
		Parameter<Eigen::Vector2d> p_pixelSpacing{"pixelSpacing", Eigen::Vector2d(1.0, 1.0), this};
		Parameter<ProjectionCoordinateSpace> p_projectionCoordinateSpace{"projectionCoordinateSpace", Pixel, this};
		Parameter<FlipDirection> p_flipDirection{"flipDirection", NoFlip, this};

	private:
		/// Width, height and pixel spacing of every frame.
		struct FrameSizes
		{
			std::vector<int> widths;
			std::vector<int> heights;
			std::vector<Eigen::Vector2d> spacings;
			size_t count() const { return widths.size(); }
		};
		/// The matrices of a file, as read.
		struct LoadedMatrices;

		void setupParameters();
		void connectSignals();
		void onModeChanged();
		void onMatrixFormatChanged();

		/// The frames from the set, or "frames" copies of "width", "height" and "pixelSpacing" (with a list,
		/// "frames" becomes its size). False, with an error, for a frame count that cannot be served.
		bool frameSizes(FrameSizes& sizes);
		void computeLoad(const FrameSizes& sizes);
		void computeSave(const FrameSizes& sizes);

		Status loadProjectionMatrices(MatrixSerializationFormat format, const Filesystem::File& file,
									  const FrameSizes& sizes);
		Status saveProjectionMatrices(MatrixSerializationFormat format, const Filesystem::Directory& folder,
									  const FrameSizes& sizes, const std::string& fileName);

		/// Reads the file for `expected` frames (a file far longer is refused while reading).
		bool readMatrices(MatrixSerializationFormat format, const Filesystem::File& file, size_t expected,
						  LoadedMatrices& loaded) const;
		void correctReflections(LoadedMatrices& loaded, const FrameSizes& sizes) const;
		Status loadLegacy(MatrixSerializationFormat format, const Filesystem::File& file, LoadedMatrices& loaded,
						  const FrameSizes& sizes);
		Status loadLegacyProjections(MatrixSerializationFormat format, const Filesystem::File& file,
									 LoadedMatrices& loaded, const FrameSizes& sizes);
		Status loadLegacyIni(const Filesystem::File& file, const FrameSizes& sizes);
		Status loadModern(MatrixSerializationFormat format, const Filesystem::File& file, LoadedMatrices& loaded,
						  const FrameSizes& sizes);

		bool composeLegacy(MatrixSerializationFormat format, const FrameSizes& sizes, std::ostream& out) const;
		bool composeModern(MatrixSerializationFormat format, std::ostream& out) const;

		/// The legacy geometry the algorithm works on: the given one or the set's (created when missing).
		ConeBeamGeometry& legacyTarget() const;
		/// The per-frame geometry of the target (a copy of the set's, or the given list).
		GeometryList modernGeometry() const;

		SharedImageSet* m_set = nullptr;
		GeometryList* m_geometryList = nullptr;
		ConeBeamGeometry* m_legacyGeometry = nullptr;
		bool m_usingLegacyGeometry = false;
		std::vector<std::string> m_files;
	};
}
