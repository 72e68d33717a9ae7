#pragma once

#include "ct/Legacy/Vision.h"

#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmInputChecks.h"
#include "host/lib/Progress.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class MemImage;
	class Properties;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	/// Tests reach the private state of the calibration through specialisations of this template (each
	/// test file its own tag), so that no test needs a public setter the algorithm does not offer.
	template <typename Tag>
	struct ConeBeamCalibrationTestAccess;

	/// Marker-based geometry calibration of a cone-beam projection set.
	///
	/// The projections show a phantom of small spherical markers on a helix (or placed as a phantom file
	/// lists them). The algorithm finds the markers in every frame (`extractPoints`), links them into one
	/// track per marker (`trackPoints`), estimates a camera per frame and refines all of them together
	/// (`run`), and writes the result into the set's legacy geometry and into a result folder
	/// (`saveCalibration`, plus "points.txt" and "phantom.txt" from `saveImagePoints` and `savePhantom`).
	/// `compute` runs these steps in one call; a controller may call them one by one and edit the point
	/// lists in between.
	///
	/// Camera model: a marker X projects to the pixel K·(R·X + t) divided by its third coordinate; one K
	/// for all frames (`m_K`), one rotation and translation per frame (`m_R`, `m_t`). Pixel (0, 0) is the
	/// first pixel of the image, x the column and y the row.
	///
	/// Status of `compute`: 1 while it runs; 0 after a successful run (and save, when an output folder is
	/// set); 2 when the tracks differ in number from the phantom's markers and cannot be paired with six
	/// or more of them (`detail::pairTracksWithMarkers`); 3 when the point extraction was cancelled; 4 when
	/// the run or the saving of the results failed. The other steps report through their result and the
	/// log ("CT.Calibration").
	///
	/// The projection set is borrowed and must outlive the algorithm.
	class ConeBeamCalibration : public Algorithm, public AlgorithmInputChecks
	{
	public:
		static constexpr const char* kId = "ConeBeamCalibration";
		static constexpr const char* kMenuPath = "CT;Cone-beam Calibration";
		/// Log category of the algorithm's own messages.
		static constexpr const char* kCategory = "CT.Calibration";

		/// One marker point found in one frame.
		struct PointInfo
		{
			/// Position in pixels: x the column, y the row.
			Eigen::Vector2d center = Eigen::Vector2d::Zero();
			/// Radius of the marker in pixels.
			double radius = 0.0;
			/// The marker (track) the point belongs to; −1 for an untracked point during tracking. After
			/// tracking it is the index of the marker in the phantom's marker list.
			int trackId = -1;

			bool operator==(const PointInfo& other) const = default;
		};

		/// Settings of the point extraction and tracking.
		struct PointExtractionParams
		{
			/// Points whose radius exceeds this factor times the mean radius of their track are dropped.
			double radThreshold = 1.2;
			/// Smallest and largest marker diameter in pixels.
			double minDiameter = 7.0;
			double maxDiameter = 30.0;
			double gradientThreshold = 0.08;
			double isoThreshold = 0.8;
			/// Shortest track kept by the tracking (frames).
			int minTrackLength = 2;
			/// Largest distance (pixels) between a point and the prediction of its track.
			int matchingThreshold = 10;
			/// Largest gap (frames) a track may bridge.
			int pointTolerance = 4;
			double pointContrast = 0.05;
			bool joinTracks = true;
			bool checkConvexity = false;
			bool contrastEnhancement = false;
			/// Completes tracks with points on the conic of each track.
			bool completeTracksWithMirrorPoints = false;
			bool restoreDeletedPoints = false;
			float deletedPointsMaxDist = 1e-4f;
			bool removeDuplicateMirrorPoints = false;
			float duplicatePointsMaxDist = 0.5f;

			bool operator==(const PointExtractionParams& other) const = default;
		};

		/// Description of a helical marker phantom.
		struct Phantom
		{
			/// Markers per helix in a description handed to `setPhantom`; once the phantom is set, the total
			/// number of markers (the number of tracks the calibration expects).
			int numSpheres = 10;
			/// The markers were read from a phantom file.
			bool fromFile = false;
			/// Height step between consecutive markers (length unit of the phantom).
			double deltaHeight = 5.0;
			/// Angle step between consecutive markers (degrees).
			double deltaAngle = 12.5;
			/// Diameter of the helix.
			double diameter = 120.0;
			/// A second helix, turned by 180° and lowered by half a height step.
			bool doubleHelix = false;
			/// Steers the ordering of the tracks (angles for markers that lie close together).
			bool circular = false;

			bool operator==(const Phantom& other) const = default;
		};

		/// Circularity of a calibrated trajectory (`computeStatistics`).
		struct Statistics
		{
			/// Per frame: distance of the source from the source circle's axis minus its radius.
			std::vector<double> radialDeviationSource;
			/// Per frame: signed distance of the source from the source circle's plane.
			std::vector<double> axialDeviationSource;
			/// The same for a point on every frame's detector and the detector circle.
			std::vector<double> radialDeviationDetector;
			std::vector<double> axialDeviationDetector;
			/// Per pair of consecutive frames: angle (degrees) between the sources seen from the circle's
			/// centre, and the same for the detector points.
			std::vector<double> deltaAngleSource;
			std::vector<double> deltaAngleDetector;
		};

		/// Per frame the marker centres of the frame in ascending track order.
		using ObservationLists = std::vector<std::vector<Eigen::Vector2d>>;
		/// Frames × markers, 1 where the marker is seen in the frame.
		using VisibilityMatrix = Eigen::Matrix<unsigned char, Eigen::Dynamic, Eigen::Dynamic>;
		/// Data of one pose refinement: the frame's markers, its observations (pixels) and the intrinsics.
		using RefinementData = std::tuple<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector2d>, Eigen::Matrix3d>;
		/// Data of the device-parameter fit's residual and Jacobian functions.
		struct DeviceParametersOptimizationArguments;

		/// The set is borrowed; every frame's image is read by the extraction.
		explicit ConeBeamCalibration(SharedImageSet* coneBeamData);
		~ConeBeamCalibration() override;

		/// Exactly one item: an image set of several X-ray frames that is cone-beam data whose metadata
		/// has an "i0" different from 0 (NaN counts as different).
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		/// The smallest marker diameter above the largest.
		std::optional<Misfit> settingConflict() const override;

		/// The whole calibration: extraction and tracking unless the lists hold points already, the point
		/// and phantom files when an output folder is set, the run when the tracks match the phantom and
		/// the result files after a successful run.
		void compute() override;

		/// Run options back to their defaults; points, phantom markers and results dropped (the settings,
		/// the phantom description and the file names stay).
		void reset();

		/// Finds the markers of one frame (frame ≥ 0) or of every frame (frame < 0, in parallel, with
		/// progress and cancel). False for a cancelled run, and for a frame outside the set after logging
		/// why.
		bool extractPoints(int frame);
		/// Links the points of all frames into tracks; returns the number of tracks.
		int trackPoints();

		/// Copy of all point lists, or of one frame's list.
		void imagePoints(std::vector<std::vector<PointInfo>>& points) const;
		void imagePoints(int frame, std::vector<PointInfo>& points) const;
		/// Replaces all point lists (their number follows the argument), or one frame's list.
		void setImagePoints(const std::vector<std::vector<PointInfo>>& points);
		void setImagePoints(int frame, const std::vector<PointInfo>& points);
		/// Removes every point list (not even empty lists per frame remain).
		void clearImagePoints() { m_imagePoints.clear(); }

		/// Start values of the run instead of its own estimate: false, changing nothing, unless R and t
		/// hold exactly one entry per frame.
		bool setInitialPoses(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& R,
							 const std::vector<Eigen::Vector3d>& t);
		void clearInitialPoses() { m_initialPosesSet = false; }
		void setInitialK(const Eigen::Matrix3d& K)
		{
			m_initialK = K;
			m_initialKSet = true;
		}
		void clearInitialK() { m_initialKSet = false; }

		/// The calibration proper on the tracked point lists; the result goes into the set's geometry.
		/// `progress` is handed to the bundle adjustment; the run's own task opens on the algorithm's
		/// progress object.
		bool run(Progress* progress);

		/// Deviations of the calibrated trajectory from a circle; no value without a consistent result.
		std::optional<Statistics> computeStatistics() const;
		/// Writes "P.txt", "K.txt", "R.txt", "t.txt", "X.txt", "info.txt" and "deviceParameters.xml" into
		/// the folder (created when missing). False when the folder cannot be created or a file cannot
		/// be written (the other files are written all the same).
		bool saveCalibration(const std::string& folder) const;

		/// Generates and installs the markers of a helix description; false, changing nothing and logging
		/// why, for fewer than one marker, more than 9999 in all (the most a phantom file holds), a diameter
		/// that is not a positive number, or a height or angle step that is not finite.
		bool setPhantom(const Phantom& phantom);
		/// Reads a phantom file and installs its markers as they are; false, changing nothing, when the
		/// file cannot be read.
		bool setPhantom(const std::string& path);
		/// Replaces the marker positions, optionally moved so that their mean lies at the origin. The
		/// marker count of the phantom description is not changed.
		void setPhantomPoints(const std::vector<Eigen::Vector3d>& points, bool center);
		/// Writes the marker positions as a phantom file.
		bool savePhantom(const std::string& path) const;
		/// Sorts every list by track id and writes the lists as a points file.
		bool saveImagePoints(const std::string& path);
		/// Replaces the point lists by those of a points file; a file that cannot be read completely is
		/// refused (with the reason in the log) and leaves the lists as they were.
		bool loadImagePoints(const std::string& path);

		void setParameterMask(const std::vector<bool>& mask)
		{
			if (&mask != &m_parameterMask)
				m_parameterMask = mask;
			m_parameterMaskSet = true;
		}
		void clearParamMask() { m_parameterMaskSet = false; }

		SharedImageSet* coneBeamData() const { return m_coneBeamData; }
		/// K, R, t, X and the final reprojection error (the last intermediate error).
		void getResults(Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& R, std::vector<Eigen::Vector3d>& t,
						std::vector<Eigen::Vector3d>& X, double& error) const;
		Vision::DeviceParameters getDeviceParameters() const { return m_deviceParameters; }
		const std::tuple<Eigen::Vector3d, double, Eigen::Matrix3d>& initialCircleEstimate() const
		{
			return m_initialCircleEstimate;
		}
		const std::vector<double>& intermediateReprojectionErrors() const { return m_intermediateReprojectionErrors; }
		Phantom phantom() const { return m_phantom; }
		std::vector<Eigen::Vector3d> phantomPoints() const { return m_phantomPoints; }
		PointExtractionParams pointExtractionParams() const { return m_pointExtractionParams; }
		void setPointExtractionParams(const PointExtractionParams& params) { m_pointExtractionParams = params; }

		std::string outputFolder() const { return m_outputFolder; }
		void setOutputFolder(const std::string& folder)
		{
			if (&folder != &m_outputFolder)
				m_outputFolder = folder;
		}
		double pixelSize() const { return m_pixelSize; }
		void setPixelSize(double value) { m_pixelSize = value; }
		double deviceParametersFixedSourcePatientDistance() const { return m_deviceParametersFixedSourcePatientDistance; }
		void setDeviceParametersFixedSourcePatientDistance(double value) { m_deviceParametersFixedSourcePatientDistance = value; }
		double cylinderDiameter() const { return m_cylinderDiameter; }
		void setCylinderDiameter(double value) { m_cylinderDiameter = value; }
		int verbosity() const { return m_verbosity; }
		void setVerbosity(int value) { m_verbosity = value; }
		/// Mirrors the image points for the run: x becomes width − 1 − x, y height − 1 − y.
		void setFlipImagePoints(bool flipX, bool flipY)
		{
			m_flipImagePointsX = flipX;
			m_flipImagePointsY = flipY;
		}

		bool optimizeDeviceParameters() const { return m_optimizeDeviceParameters; }
		void setOptimizeDeviceParameters(bool value) { m_optimizeDeviceParameters = value; }
		/// "optimizePoints": the bundle adjustment also moves the markers. Free markers are for phantoms
		/// whose geometry is not known (a phantom built by hand, a file of nominal positions): with a
		/// phantom known to its manufacturing tolerance, keep them fixed. Free markers keep the
		/// reprojection error small also on noisy points, but the noise then goes into the markers and the
		/// intrinsics: on a circular scan the principal point and the viewing direction can drift far while
		/// the error still looks good.
		bool optimizePhantomPoints() const { return m_optimizePhantomPoints; }
		void setOptimizePhantomPoints(bool value) { m_optimizePhantomPoints = value; }
		bool fixPrincipalPoint() const { return m_fixPrincipalPoint; }
		void setFixPrincipalPoint(bool value) { m_fixPrincipalPoint = value; }
		bool alignResultWithPhantomPoints() const { return m_alignResultWithPhantomPoints; }
		void setAlignResultWithPhantomPoints(bool value) { m_alignResultWithPhantomPoints = value; }
		bool determineScaleFromCylinder() const { return m_determineScaleFromCylinder; }
		void setDetermineScaleFromCylinder(bool value) { m_determineScaleFromCylinder = value; }
		bool computeCorrespondingDeviceParameters() const { return m_computeCorrespondingDeviceParameters; }
		void setComputeCorrespondingDeviceParameters(bool value) { m_computeCorrespondingDeviceParameters = value; }
		bool alignMatricesToDeviceParameters() const { return m_alignMatricesToDeviceParameters; }
		void setAlignMatricesToDeviceParameters(bool value) { m_alignMatricesToDeviceParameters = value; }

		/// Where the tracks (numTracks of them by their ids) do not match the markers one to one: pairs them
		/// with the markers they reproject onto and leaves out what fits none, with a warning; false, after
		/// logging why, when too few markers would remain.
		bool pairTracksWithMarkers(long long numTracks);

	private:
		template <typename Tag>
		friend struct ConeBeamCalibrationTestAccess;

		/// Orders the points of every frame by track id.
		void sortPoints();
		/// Refines one frame's pose in place so that K·(R·X_i + t) projects onto x_i.
		void refinePose(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x,
						const Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t);
		static void computeEpsRefinement(const Eigen::VectorXd& params, const RefinementData& data,
										 Eigen::VectorXd& residuals);
		static void computeJRefinement(const Eigen::VectorXd& params, const RefinementData& data, Eigen::MatrixXd& J);

		/// Fits the device parameters to the observations (and replaces the matrices when asked).
		bool optimizeDeviceParameters(const std::vector<bool>& mask, bool initFromMatrices, bool updateMatrices);
		/// The steps of optimizeDeviceParameters: whether mask and stored parameters fit the calibration;
		/// the parameters the fit starts from (read from the cameras' circle, or the stored ones); the
		/// reprojection error of the device's cameras (which replace the matrices when asked); the rigid
		/// stage (iso transform and start angle only); the full stage (every free parameter and marker
		/// coordinate); and moving cameras and markers so that the device's iso transform becomes the
		/// identity.
		bool checkDeviceFitRequest(const std::vector<bool>& mask, bool initFromMatrices) const;
		bool startingDeviceParameters(const std::vector<bool>& mask, bool initFromMatrices, Vision::DeviceParameters& pars);
		double deviceReprojectionError(const Vision::DeviceParameters& pars, const DeviceParametersOptimizationArguments& args,
									   bool updateMatrices);
		bool fitDevicePlacement(const DeviceParametersOptimizationArguments& args, int observations, Vision::DeviceParameters& pars);
		bool fitAllDeviceParameters(const DeviceParametersOptimizationArguments& args, int observations,
									Vision::DeviceParameters& pars, std::vector<Eigen::Vector3d>& X);
		void moveCamerasIntoDevicePlacement(Vision::DeviceParameters& pars);
		static void computeDeviceParametersEps(const Eigen::VectorXd& x, const DeviceParametersOptimizationArguments& args,
											   Eigen::VectorXd& residuals);
		static void computeDeviceParametersJ(const Eigen::VectorXd& x, const DeviceParametersOptimizationArguments& args,
											 Eigen::MatrixXd& jacobian);

		/// The steps of run: the observations and visibility of the tracked points (false with the error);
		/// the diagnostic files of verbosity 2; the starting cameras from the pose stage; the bundle
		/// adjustment in coordinates centred on the principal point and scaled to a focal length of 10
		/// (false without a positive finite focal length; the pose stage's task ends before it); the report on the adjusted cameras (the reason
		/// the geometry is undetermined, else empty); and the device parameters fitted to the cameras as
		/// asked (the reason they could not be, else empty).
		bool observationsForRun(ObservationLists& observations, VisibilityMatrix& visibility, std::string& error);
		void writeObservationDiagnostics(const ObservationLists& observations) const;
		bool estimateStartingCameras(const ObservationLists& observations, const VisibilityMatrix& visibility, Progress::Task& task);
		bool adjustBundle(const ObservationLists& observations, const VisibilityMatrix& visibility, Progress::Task& task,
						  Progress* progress);
		std::string reportAdjustedCameras(const ObservationLists& observations, const VisibilityMatrix& visibility);
		std::string fitDeviceParametersAfterRun();

		/// Moves the result into the phantom's coordinates.
		void alignResults();
		void transformResults(const Eigen::Matrix4d& T);
		/// Writes the calibrated cameras into the set's legacy geometry.
		void applyGeometry();

		/// Cylinder through the strongest edges of a volume in the frame of `m_X`.
		void fitCylinder(const MemImage* volume, double* radius, Eigen::Vector3d* axisPoint, Eigen::Matrix3d* rotation,
						 double* residual);

		SharedImageSet* m_coneBeamData = nullptr;
		std::vector<std::vector<PointInfo>> m_imagePoints;
		std::vector<Eigen::Vector3d> m_phantomPoints;
		std::vector<Eigen::Vector3d> m_X;
		Vision::DeviceParameters m_deviceParameters;
		std::vector<bool> m_parameterMask;
		bool m_parameterMaskSet = false;
		int m_imageWidth = 0;
		int m_imageHeight = 0;
		double m_aspectRatio = 1.0;
		double m_pixelSize = 0.24;
		double m_deviceParametersFixedSourcePatientDistance = 0.0;
		Eigen::Matrix3d m_K = Eigen::Matrix3d::Zero();
		Eigen::Matrix3d m_initialK = Eigen::Matrix3d::Zero();
		std::vector<Eigen::Matrix3d> m_R;
		std::vector<Eigen::Vector3d> m_t;
		bool m_initialKSet = false;
		int m_verbosity = 2;
		bool m_optimizeDeviceParameters = false;
		bool m_optimizePhantomPoints = true;
		bool m_fixPrincipalPoint = false;
		bool m_flipImagePointsX = false;
		bool m_flipImagePointsY = false;
		bool m_alignResultWithPhantomPoints = true;
		bool m_determineScaleFromCylinder = false;
		bool m_initialPosesSet = false;
		bool m_computeCorrespondingDeviceParameters = false;
		bool m_alignMatricesToDeviceParameters = true;
		double m_cylinderDiameter = -1.0;
		double m_meanReprojectionError = 0.0;
		int m_numFrames = 0;
		PointExtractionParams m_pointExtractionParams;
		std::string m_pointsFile;
		Phantom m_phantom;
		std::string m_phantomFile;
		std::string m_outputFolder;
		std::tuple<Eigen::Vector3d, double, Eigen::Matrix3d> m_initialCircleEstimate{
			Eigen::Vector3d::Zero(), 0.0, Eigen::Matrix3d::Zero()};
		std::vector<double> m_intermediateReprojectionErrors;
	};
}
