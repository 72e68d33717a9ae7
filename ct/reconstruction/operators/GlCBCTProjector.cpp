#include "ct/reconstruction/operators/GlCBCTProjector.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/FullGeometryRepresentation.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/SparseSharedImageSet.h"
#include "ct/data/UpdateExpressionUtils.h"
#include "ct/reconstruction/operators/InputEvaluation.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/Timer.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/Debug.h"
#include "host/gl/GlInfo.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/gl/GlMask.h"
#include "host/gl/InvertDeformationAlgorithm.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/Sampler.h"
#include "host/gl/StateGuard.h"
#include "host/imagemath/GlExpr.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/Deformation.h"
#include "host/lib/Mask.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>

#include <algorithm>
#include <limits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const category = "CT.GlCBCTProjector";

		/// Values that turn an original value into what the target texture holds.
		struct OutputNormalization
		{
			float typeShift = 0.f;
			float typeScale = 1.f;
			float imgShift = 0.f;
			float imgScale = 1.f;
			bool integer = false;
		};

		OutputNormalization normalizationOf(const ImageDescriptor& d)
		{
			OutputNormalization n;
			switch (d.pixelType)
			{
				case PixelType::Byte: n.typeShift = -128.f; n.typeScale = 255.f; break;
				case PixelType::UByte: n.typeScale = 255.f; break;
				case PixelType::Short: n.typeShift = -32768.f; n.typeScale = 65535.f; break;
				case PixelType::UShort: n.typeScale = 65535.f; break;
				case PixelType::Int: n.typeShift = -2147483648.f; n.typeScale = 4294967296.f; break;
				case PixelType::UInt: n.typeScale = 4294967296.f; break;
				default: break;
			}
			n.integer = int(d.pixelType) < int(PixelType::Float);
			n.imgShift = float(d.shift);
			n.imgScale = float(d.scale);
			return n;
		}

		void setNormalization(GL::Program& program, const OutputNormalization& n)
		{
			program.setArgument("_typeShift", n.typeShift);
			program.setArgument("_typeScale", n.typeScale);
			program.setArgument("_imgShift", n.imgShift);
			program.setArgument("_imgScale", n.imgScale);
		}

		/// The frames of a set that take part, in ascending order.
		std::vector<int> takingPart(const SharedImageSet& set)
		{
			std::vector<int> frames;
			const Selection selection = set.selection();
			for (int i = 0; i < set.size(); ++i)
				if (selection.isSelected(i, Selection::EmptyIsAll))
					frames.push_back(i);
			return frames;
		}

		/// Texture units of the GL implementation. The projector binds its own textures (the partial sums)
		/// directly from the top unit down; the includes bind theirs through the program from unit 0 up.
		int textureUnitLimit()
		{
			return std::min(GL::getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS), GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS));
		}

		void bindUnit(int unit, const GlImage& image, const GL::Sampler& sampler)
		{
			glBindTextureUnit(GLuint(unit), image.id());
			glBindSampler(GLuint(unit), sampler.id());
		}

		void unbindUnit(int unit)
		{
			glBindTextureUnit(GLuint(unit), 0);
			glBindSampler(GLuint(unit), 0);
		}

		/// Per-frame values of a cylindrical detector, in units of the detector width.
		struct CylinderValues
		{
			Eigen::Vector2f offset = Eigen::Vector2f::Zero();
			float radius = 1.f;
			float verticalRatio = 1.f;
			Eigen::Vector2f principalPoint = Eigen::Vector2f::Zero();
		};

		struct Detector
		{
			bool cylindrical = false;
			double width = 1.0; ///< detector width in mm (frame 0)
			const DetectorPropertiesDataComponent* properties = nullptr;
		};

		Detector detectorOf(const SharedImageSet& projections)
		{
			Detector d;
			d.properties = DetectorPropertiesDataComponent::get(projections);
			d.cylindrical = d.properties && d.properties->p_curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL;
			if (d.cylindrical)
			{
				const std::vector<GeometryUtils::FullGeometryRepresentation> geometry = GeometryUtils::perFrameGeometry(projections);
				if (!geometry.empty() && geometry.front().detectorDescriptor)
					d.width = geometry.front().detectorDescriptor->extent().x();
				else if (projections.size() > 0)
					d.width = projections.get(0)->descriptorWorld().extent().x();
				if (!(d.width > 0.0))
					throw std::runtime_error("The cylindrical detector has no width");
			}
			return d;
		}

		CylinderValues cylinderValues(const Detector& detector, const SharedImageSet& projections, int frame, const Eigen::Matrix4d& m)
		{
			CylinderValues c;
			const double distance = GeometryUtils::sourceToDetectorDistance(projections, frame);
			const double w = detector.width;
			const std::vector<Eigen::Vector2d>& offsets = detector.properties->p_curvedOffsets.value();
			const Eigen::Vector2d offset = frame < int(offsets.size()) ? offsets[size_t(frame)] : Eigen::Vector2d::Zero();
			c.offset = (offset / w).cast<float>();
			double radius = distance;
			const std::optional<std::vector<float>>& radii = detector.properties->p_radius.value();
			if (radii && frame < int(radii->size()))
				radius = double((*radii)[size_t(frame)]);
			c.radius = float(radius / w);
			c.verticalRatio = float(distance / w);
			const Eigen::Vector3d v = m.row(3).head<3>().transpose();
			const double r3 = m.row(3).head<3>().dot(v);
			c.principalPoint = Eigen::Vector2f(float(m.row(0).head<3>().dot(v) / r3), float(m.row(1).head<3>().dot(v) / r3));
			return c;
		}

		/// Two float textures of the target's grid for summing several draws without reading the texture
		/// being written.
		struct Scratch
		{
			std::unique_ptr<GlImage> images[2];

			GlImage& get(int k, const ImageDescriptor& like, int channels)
			{
				std::unique_ptr<GlImage>& image = images[k % 2];
				if (!image || image->descriptor().width != like.width || image->descriptor().height != like.height ||
					image->descriptor().slices != like.slices || image->descriptor().channels != channels)
				{
					ImageDescriptor d(PixelType::Float, like.width, like.height, like.slices, channels);
					d.spacing = like.spacing;
					image = std::make_unique<GlImage>(d, 0, nullptr);
					if (!image->isValid())
						throw std::runtime_error("Cannot create a work texture of the projector");
				}
				return *image;
			}
		};

		GlImage& gpuImage(SharedImage& image)
		{
			GlImage* gl = image.gl();
			if (!gl || !gl->isValid())
				throw std::runtime_error("An image of the projector has no GPU copy");
			return *gl;
		}

		/// The include of a mask's GPU form under the name, or null when there is no mask, the switch is off
		/// or the mask has no GPU form.
		std::unique_ptr<GL::MultiAbstractInclude> maskInclude(const std::shared_ptr<Mask>& mask, bool use, const std::string& name)
		{
			if (!use || !mask)
				return nullptr;
			GlMask* gl = mask->glMask();
			return gl ? gl->createMultiInclude(name) : nullptr;
		}

		/// The GPU form of a deformation: the deformation itself when it has one, else its field sampled on
		/// the grid of the image (kept in holder for the call).
		const GlDenseDeformation* gpuDeformation(const std::shared_ptr<Deformation>& deformation, const SharedImage& grid,
			std::unique_ptr<GlDenseDeformation>& holder)
		{
			if (!deformation)
				return nullptr;
			if (const auto* dense = dynamic_cast<const GlDenseDeformation*>(deformation.get()))
				return dense;
			holder = GlDenseDeformation::createFrom(*deformation, grid);
			return holder.get();
		}

		/// The inverse of an output set's deformation, drawn into by the projector: null when the set has none
		/// or when it cannot be inverted (logged; the projection then runs without it).
		std::shared_ptr<GlDenseDeformation> invertedDeformation(const SharedImageSet& set)
		{
			if (!set.deformation(-1))
				return nullptr;
			InvertDeformationAlgorithm inversion(set);
			inversion.compute();
			if (inversion.status() != 0)
			{
				LOG_ERROR(category, "Unable to invert the volume deformation");
				return nullptr;
			}
			return inversion.inverseDeformation();
		}

		/// Places a projection-side deformation: the detector's texture coordinates to world and back, in
		/// the placement of the projection set's reference image, with which the deformation is bound.
		void setDetectorPlacement(GL::Program& program, const SharedImage& reference)
		{
			program.setArgument("_detectorTextureToWorld", reference.textureToWorldMatrix());
			program.setArgument("_detectorWorldToTexture", reference.worldToTextureMatrix());
		}

		/// Binds the present includes in slot order under their names.
		void bindIncludes(GL::Program& program, const std::vector<const GL::MultiAbstractInclude*>& slots)
		{
			for (const GL::MultiAbstractInclude* include : slots)
				if (include)
					include->setIncludeArguments(program, include->name());
		}

		/// Fills an output image with zero original values (nothing takes part in its sum).
		void zero(SharedImage& image)
		{
			ImageMath::Array<SharedImage> leaf(&image);
			leaf.assign(ImageMath::Scalar<double>(0.0));
		}
	}

	/// What one call needs besides the arguments: the input as the programs read it and where the result
	/// goes.
	struct GlCBCTProjector::Work
	{
		int channels = 1;
		/// The input evaluated into a float work set, when its leaves cannot be read on the GPU.
		std::unique_ptr<SharedImageSet> evaluatedInput;
		/// The owned copy of the input (or a leaf over evaluatedInput) that the "exprIn" include reads, its
		/// leaves filtered as the interpolation setting of the direction says.
		std::unique_ptr<ImageMath::ExprBase> inputExpression;
		std::unique_ptr<ImageMath::GlExpr> inputInclude;
		/// Float work set for the result when it cannot be drawn into y directly.
		std::unique_ptr<SharedImageSet> result;
		/// The update expression as a shader include when the GPU applies it, else null.
		std::unique_ptr<ImageMath::GlExpr> updateInclude;
	};

	GlCBCTProjector::GlCBCTProjector(const SharedImageSet& domain, const SharedImageSet& range)
		: CBCTProjector(&domain, &range)
	{
	}

	GlCBCTProjector::~GlCBCTProjector()
	{
		m_backwardPrograms.reset();
		m_forwardPrograms.reset();
	}

	std::unique_ptr<LinearOperator> GlCBCTProjector::clone() const
	{
		auto copy = std::make_unique<GlCBCTProjector>(*domainRef(), *rangeRef());
		Properties properties;
		configuration(&properties);
		copy->configure(&properties);
		return copy;
	}

	int GlCBCTProjector::maxBatchSize()
	{
		if (!GL::hasCurrentContext())
			return 0;
		return std::max(0, textureUnitLimit() - 2);
	}

	void GlCBCTProjector::ensurePrograms() const
	{
		if (!m_forwardPrograms)
			m_forwardPrograms = std::make_unique<GL::ProgramCache>(std::make_unique<GL::ImageProgram>("OstrelanCT/GlCBCTProjectorForward.frag", "",
																	   false, GL::ImageProgram::NormalizedPixelCenters, GL::Program::Verbose),
				10);
		if (!m_backwardPrograms)
			m_backwardPrograms = std::make_unique<GL::ProgramCache>(std::make_unique<GL::ImageProgram>("OstrelanCT/GlCBCTProjectorBackward.frag", "",
																		false, GL::ImageProgram::NormalizedPixelCenters, GL::Program::Verbose),
				10);
	}

	namespace
	{
		/// Checks shared by both directions; fills the work's input side. InvalidInput / Failure, or Success.
		Status prepare(const ImageMath::ExprBase& input, const SharedImageSet& output, const SharedImageSet& projections,
			const ImageMath::ExprBase* update, int& channels)
		{
			if (!projections.components().get<ConeBeamMetadata>())
			{
				LOG_ERROR(category, "Projections don't have ConeBeamMetadata");
				return Status::InvalidInput;
			}
			if (!detail::updateHoldsVariable(update))
				return Status::Failure;
			channels = input.imgDesc().channels;
			if (channels < 1 || channels > 4)
			{
				LOG_ERROR(category, "The projector works on 1 to 4 channels; the input has " << channels);
				return Status::InvalidInput;
			}
			for (int i : takingPart(output))
				if (output.get(i)->descriptor().channels != channels)
				{
					LOG_ERROR(category, "The output image " << i << " has " << output.get(i)->descriptor().channels << " channels for a result of "
															<< channels);
					return Status::InvalidInput;
				}
			return Status::Success;
		}

		/// Writes the work set's result into y: through the update expression, or as a copy.
		void finish(SharedImageSet& y, SharedImageSet& result, const ImageMath::ExprBase* update, bool updateApplied)
		{
			const std::vector<int> frames = takingPart(y);
			if (update && !updateApplied)
			{
				if (!detail::applyUpdateToFrames(*update, y, result, frames))
					throw std::runtime_error("The update expression could not be applied to the projector's result");
			}
			else if (!detail::copyFrames(result, y, frames))
				throw std::runtime_error("The projector's result could not be written into the output");
		}

		/// What a call reads and writes besides its arguments (GlCBCTProjector::Work holds one per call).
		struct Sides
		{
			int channels = 1;
			std::unique_ptr<SharedImageSet>& evaluatedInput;
			std::unique_ptr<ImageMath::ExprBase>& inputExpression;
			std::unique_ptr<ImageMath::GlExpr>& inputInclude;
			std::unique_ptr<SharedImageSet>& result;
			std::unique_ptr<ImageMath::GlExpr>& updateInclude;
		};

		/// Settles how the input is read and where the result goes.
		void prepareSides(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update,
			bool interpolate, Sides work)
		{
			// An update that the GPU can read is applied in the last draw of each output image, which goes
			// into the float work set (never into a texture that the update reads); the work set is then
			// copied into y.
			if (update && detail::readableOnGpu(update->glExprInterface(), takingPart(y)))
			{
				work.updateInclude = std::make_unique<ImageMath::GlExpr>(*update);
				LOG_DEBUG(category, "The update expression is applied in the projector's shaders");
			}
			else if (update)
				LOG_DEBUG(category, "The update expression is applied on the CPU");

			// The programs read the input through the "exprIn" include: an owned copy of the caller's
			// expression, or a leaf over its evaluation when the GPU cannot read its leaves.
			// Room for the input's leaves: the units less the partial sums, masks, deformations and the update's
			// leaves (the backprojection then sizes its batches to what the input needs per frame).
			const int budget = textureUnitLimit() - 6 - (work.updateInclude ? detail::textureCount(work.updateInclude->expression(), 1) : 0);
			const ImageMath::MagFilter filter = interpolate ? ImageMath::MagFilter::Linear : ImageMath::MagFilter::Nearest;
			bool evaluatedFirst = false;
			work.inputExpression =
				detail::gpuInputExpression(input, x, takingPart(x), work.channels, filter, budget, work.evaluatedInput, evaluatedFirst);
			if (!work.inputExpression)
				throw std::runtime_error("The input expression could not be evaluated");
			if (evaluatedFirst)
				LOG_DEBUG(category, "The input expression is evaluated into a work set first");
			else
				LOG_DEBUG(category, "The input expression is read in the projector's shaders");
			work.inputExpression->glExprInterface().setMagFilterRecursive(filter);
			work.inputInclude = std::make_unique<ImageMath::GlExpr>(*work.inputExpression);

			// Draws go straight into y only when nothing of the pass reads y.
			bool direct = update == nullptr && !detail::readsSet(input.glExprInterface(), y);
			for (int i : takingPart(y))
				direct = direct && y.get(i)->descriptor().pixelType != PixelType::Double;
			if (!direct)
				work.result = detail::cloneContainer(y, PixelType::Float, work.channels);
		}
	}

	namespace
	{
		/// Runs one direction's GL work; any exception ends the call with Failure, logged with the given prefix.
		template <typename Body>
		Status guarded(const char* needsContext, const char* logPrefix, Body&& body)
		{
			try
			{
				if (!GL::hasCurrentContext())
					throw std::runtime_error(needsContext);
				body();
			}
			catch (const std::exception& e)
			{
				LOG_ERROR(category, logPrefix << e.what());
				return Status::Failure;
			}
			return Status::Success;
		}
	}

	Status GlCBCTProjector::apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		Work work;
		const Status s = prepare(input, y, y, update, work.channels);
		if (s != Status::Success)
			return s;
		// The forward projection logs the exception's text alone, the backprojection with a prefix.
		return guarded("The forward projection needs a current OpenGL context", "", [&] {
			ensurePrograms();
			forward(work, input, x, y, update);
		});
	}

	Status GlCBCTProjector::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		Work work;
		const Status s = prepare(input, y, x, update, work.channels);
		if (s != Status::Success)
			return s;
		return guarded("The backprojection needs a current OpenGL context", "Exception:", [&] {
			ensurePrograms();
			backward(work, input, x, y, update);
		});
	}

	void GlCBCTProjector::forward(Work& work, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		prepareSides(input, x, y, update, p_interpolateInputApply.value(),
			{work.channels, work.evaluatedInput, work.inputExpression, work.inputInclude, work.result, work.updateInclude});
		const Detector detector = detectorOf(y);
		const std::vector<int> volumes = takingPart(x);
		const std::vector<int> frames = takingPart(y);
		const int units = textureUnitLimit();
		const int accumUnit = units - 1;
		const GL::Sampler accumSampler(GL_CLAMP_TO_EDGE, GL_NEAREST, GL_NEAREST);
		// Include slots: deformIn, maskIn, deformOut, maskOut, exprIn, exprOut.
		std::vector<const GL::MultiAbstractInclude*> slots(6, nullptr);
		const std::unique_ptr<GL::MultiAbstractInclude> maskOut = maskInclude(y.mask(-1), p_useMaskOutputApply.value(), "maskOut");
		slots[3] = maskOut.get();
		std::unique_ptr<GlDenseDeformation> sampledDeformation;
		const GlDenseDeformation* deformation = x.size() > 0 ? gpuDeformation(x.deformation(-1), *x.get(-1), sampledDeformation) : nullptr;
		const std::unique_ptr<GL::MultiAbstractInclude> deformIn = deformation ? deformation->createMultiInclude("deformIn") : nullptr;
		slots[0] = deformIn.get();
		// The includes bind from unit 0 up (one texture per mask, deformation and image leaf) and must stay
		// below the partial sums' unit.
		const int includeUnits = 4 + detail::textureCount(work.inputExpression->glExprInterface(), 1) +
			(work.updateInclude ? detail::textureCount(work.updateInclude->expression(), 1) : 0);
		if (includeUnits > accumUnit)
			throw std::runtime_error("The input and update expressions read more images than the GL implementation has texture units");
		Scratch scratch;

		GL::StateGuard guard(GL::StateGuard::Output);
		glDisable(GL_BLEND);
		// Written through the inverse of the projection set's deformation, so that the set read through its
		// deformation shows the projection; the deformation is set-wide, so it is inverted once for all frames.
		const std::shared_ptr<GlDenseDeformation> inverse = invertedDeformation(y);
		const std::unique_ptr<GL::MultiAbstractInclude> deformOut = inverse ? inverse->createMultiInclude("deformOut") : nullptr;
		slots[2] = deformOut.get();

		for (int i : frames)
		{
			SharedImage& target = work.result ? *work.result->get(i) : *y.get(i);
			if (volumes.empty())
			{
				zero(target);
				continue;
			}
			GlImage& targetGl = gpuImage(target);
			const ImageDescriptor& frameDesc = y.get(i)->descriptor();
			const Eigen::Matrix4d projection = GeometryUtils::matrixGlToImageTopLeft(y, i);
			for (size_t k = 0; k < volumes.size(); ++k)
			{
				const int j = volumes[k];
				const bool last = k + 1 == volumes.size();
				GlImage& drawInto = last ? targetGl : scratch.get(int(k), targetGl.descriptor(), work.channels);
				const GlImage* accum = k > 0 ? scratch.images[(k - 1) % 2].get() : nullptr;
				const OutputNormalization normalization = last ? normalizationOf(targetGl.descriptor()) : OutputNormalization{};

				std::string defines;
				if (detector.cylindrical)
					defines += "\n#define CYLINDRICAL_DETECTOR\n";
				if (normalization.integer)
					defines += "\n#define INTEGER";
				if (accum)
					defines += "\n#define ACCUMULATE\n";
				const std::unique_ptr<GL::MultiAbstractInclude> maskIn = maskInclude(x.mask(j), p_useMaskInputApply.value(), "maskIn");
				slots[1] = maskIn.get();
				work.inputInclude->setIndices({j});
				const std::unique_ptr<GL::MultiAbstractInclude> exprIn = work.inputInclude->createMultiInclude("exprIn");
				slots[4] = exprIn.get();
				std::unique_ptr<GL::MultiAbstractInclude> exprOut;
				if (last && work.updateInclude)
				{
					work.updateInclude->setIndices({i});
					exprOut = work.updateInclude->createMultiInclude("exprOut");
				}
				slots[5] = exprOut.get();
				auto* program = static_cast<GL::ImageProgram*>(m_forwardPrograms->getProgram(slots, defines));

				// The volume's grid and placement are x's; its values come through "exprIn".
				const SharedImage& volume = *x.get(j);
				const Eigen::Matrix4d m = projection * x.matrixToWorld(j);
				program->enable();
				program->setArgument("_halfPixel", Eigen::Vector2f(0.5f / float(frameDesc.width), 0.5f / float(frameDesc.height)));
				program->setArgument("_vbox", volume.extent());
				program->setArgument("_step", 1.f / float(volume.descriptor().width));
				program->setArgument("_spacing", volume.spacing());
				setNormalization(*program, normalization);
				if (detector.cylindrical)
				{
					const CylinderValues c = cylinderValues(detector, y, i, m);
					program->setArgument("_offsetCurvature", c.offset);
					program->setArgument("_radiusCurvature", double(c.radius));
					program->setArgument("_detVerRatio", c.verticalRatio);
					program->setArgument("_principalPoint", c.principalPoint);
				}
				program->setArgument("_matInv", Eigen::Matrix4d(m.inverse()));
				if (accum)
				{
					bindUnit(accumUnit, *accum, accumSampler);
					program->setArgument("_accum", accumUnit);
				}
				if (deformIn)
				{
					program->setArgument("_volumeToWorld", x.matrixToWorld(j));
					program->setArgument("_worldToVolume", Eigen::Matrix4d(x.matrixToWorld(j).inverse()));
					deformIn->setIncludeArguments(*program, *x.get(-1), "deformIn");
				}
				bindIncludes(*program, {slots[1]});
				if (deformOut)
				{
					setDetectorPlacement(*program, *y.get(-1));
					deformOut->setIncludeArguments(*program, *y.get(-1), "deformOut");
				}
				bindIncludes(*program, {slots[3], slots[4], slots[5]});
				GL::Debug::checkAndThrow(true, nullptr, -1);
				program->compute(drawInto);
				slots[1] = nullptr;
				slots[4] = nullptr;
				slots[5] = nullptr;
				if (accum)
					unbindUnit(accumUnit);
				program->unbindImages(true);
				program->disable();
			}
			target.setDirtyGl();
		}
		if (work.result)
			finish(y, *work.result, update, work.updateInclude != nullptr);
		glFinish();
	}

	void GlCBCTProjector::backward(Work& work, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		prepareSides(input, x, y, update, p_interpolateInputAdjoint.value(),
			{work.channels, work.evaluatedInput, work.inputExpression, work.inputInclude, work.result, work.updateInclude});
		const Detector detector = detectorOf(x);
		const std::vector<int> frames = takingPart(x);
		const std::vector<int> volumes = takingPart(y);
		const int units = textureUnitLimit();
		bool volumeMasks = false;
		for (int i : volumes)
			volumeMasks = volumeMasks || (p_useMaskOutputApplyAdjoint.value() && y.mask(i) && y.mask(i)->glMask());
		const bool projectionMask = p_useMaskInputApplyAdjoint.value() && x.mask(-1) && x.mask(-1)->glMask();
		const bool deformed = bool(y.deformation(-1));
		// The projections are read through their own deformation (its field takes a unit too).
		std::unique_ptr<GlDenseDeformation> sampledDeformation;
		const GlDenseDeformation* projectionDeformation =
			x.size() > 0 ? gpuDeformation(x.deformation(-1), *x.get(-1), sampledDeformation) : nullptr;
		const std::unique_ptr<GL::MultiAbstractInclude> deformIn =
			projectionDeformation ? projectionDeformation->createMultiInclude("deformIn") : nullptr;
		// The includes bind their textures from unit 0 up, the partial sums take the top unit. Of the others,
		// the "exprIn" include binds one texture per batch frame for each of its set leaves (one in all for
		// any other leaf), so the batch is sized to what remains.
		const ImageMath::internal::GlExprInterface& inputTree = work.inputExpression->glExprInterface();
		const int perFrame = detail::textureCount(inputTree, 2) - detail::textureCount(inputTree, 1);
		const int fixed = detail::textureCount(inputTree, 1) - perFrame + (volumeMasks ? 1 : 0) + (projectionMask ? 1 : 0) + (deformed ? 1 : 0) +
			(deformIn ? 1 : 0) + (work.updateInclude ? detail::textureCount(work.updateInclude->expression(), 1) : 0);
		const int available = units - 2 - fixed;
		const int batchLimit = std::min({int(frames.size()), units - 2, perFrame > 0 ? available / perFrame : available});
		if (!frames.empty() && batchLimit < 1)
			throw std::runtime_error("The GL implementation offers too few texture units for the backprojection");
		const int accumUnit = units - 1;
		const GL::Sampler accumSampler(GL_CLAMP_TO_EDGE, GL_NEAREST, GL_NEAREST);
		// Include slots: deformIn, maskIn, deformOut, maskOut, exprIn, exprOut.
		std::vector<const GL::MultiAbstractInclude*> slots(6, nullptr);
		slots[0] = deformIn.get();
		const std::unique_ptr<GL::MultiAbstractInclude> maskIn = maskInclude(x.mask(-1), p_useMaskInputApplyAdjoint.value(), "maskIn");
		slots[1] = maskIn.get();
		const std::optional<double> budget = p_backprojectionMaxTimeToGlFinish.value();
		// A projection deformation reads the projections beyond the frusta that bound the slab of a batch,
		// so the draws then cover the whole volume.
		const bool localize = p_localizeBackprojection.value() && !deformIn;
		const Eigen::Vector2d fade = p_fadeOff.value();
		const bool sampler3D = x.get(-1) && x.get(-1)->dimension() == 3;
		Scratch scratch;

		// The draws below sum in the shader; blending must be off whatever the caller left.
		GL::StateGuard guard(GL::StateGuard::Output);
		glDisable(GL_BLEND);
		// The volume set's deformation is set-wide: it is inverted once for every volume image.
		const std::shared_ptr<GlDenseDeformation> inverse = invertedDeformation(y);
		const std::unique_ptr<GL::MultiAbstractInclude> deformOut = inverse ? inverse->createMultiInclude("deformOut") : nullptr;
		slots[2] = deformOut.get();

		for (int i : volumes)
		{
			SharedImage& target = work.result ? *work.result->get(i) : *y.get(i);
			if (frames.empty())
			{
				zero(target);
				continue;
			}
			GlImage& targetGl = gpuImage(target);
			const ImageDescriptor& targetDesc = targetGl.descriptor();
			const std::unique_ptr<GL::MultiAbstractInclude> maskOut = maskInclude(y.mask(i), p_useMaskOutputApplyAdjoint.value(), "maskOut");
			slots[3] = maskOut.get();
			const Eigen::Matrix4d volumeToWorld = y.matrixToWorld(i);
			const ImageDescriptorWorld volumeWorld = y.get(i)->descriptorWorld();

			std::vector<std::vector<int>> batches;
			for (size_t n = 0; n < frames.size(); n += size_t(batchLimit))
				batches.emplace_back(frames.begin() + std::ptrdiff_t(n), frames.begin() + std::ptrdiff_t(std::min(frames.size(), n + size_t(batchLimit))));

			// With localisation the partial sums live in one texture that each slab draw updates in its
			// slab only, so that voxels outside a slab keep the sum so far; the last batch draws the whole
			// image into the target, so no voxel of it keeps a stale value.
			GlImage* sum = nullptr;
			if (localize && batches.size() > 1)
			{
				sum = &scratch.get(0, targetDesc, work.channels);
				const float zeros[4] = {0.f, 0.f, 0.f, 0.f};
				glClearTexImage(sum->id(), 0, GL_RGBA, GL_FLOAT, zeros);
			}

			int counter = 0;
			double batchTime = 0.0;
			Timer timer;
			for (size_t b = 0; b < batches.size(); ++b)
			{
				GL::Debug::checkAndThrow(true, nullptr, -1);
				const std::vector<int>& batch = batches[b];
				const bool last = b + 1 == batches.size();
				const int k = int(batch.size());
				if (budget)
					timer.reset();

				GlImage* drawInto = nullptr;
				const GlImage* accum = nullptr;
				if (last)
				{
					drawInto = &targetGl;
					accum = sum ? sum : (b > 0 ? scratch.images[(b - 1) % 2].get() : nullptr);
				}
				else if (sum)
				{
					drawInto = &scratch.get(1, targetDesc, work.channels);
					accum = sum;
				}
				else
				{
					drawInto = &scratch.get(int(b), targetDesc, work.channels);
					accum = b > 0 ? scratch.images[(b - 1) % 2].get() : nullptr;
				}
				const OutputNormalization normalization = last ? normalizationOf(targetDesc) : OutputNormalization{};
				work.inputInclude->setIndices(batch);
				const std::unique_ptr<GL::MultiAbstractInclude> exprIn = work.inputInclude->createMultiInclude("exprIn");
				slots[4] = exprIn.get();
				std::unique_ptr<GL::MultiAbstractInclude> exprOut;
				if (last && work.updateInclude)
				{
					work.updateInclude->setIndices({i});
					exprOut = work.updateInclude->createMultiInclude("exprOut");
				}
				slots[5] = exprOut.get();

				std::vector<Eigen::Matrix4d> matrices;
				for (int n : batch)
					matrices.push_back(GeometryUtils::matrixGlToImageTopLeft(x, n) * volumeToWorld);

				GL::ImageProgram::Cuboid region;
				if (sum && !last)
				{
					// The slab of slices the batch's frusta can reach, widened by the fade-off margins and
					// rounded outwards.
					const Eigen::Vector2d margin = fade.cwiseAbs();
					const Eigen::Vector2d corners[4] = {{-margin.x() / 2, 1 + margin.y() / 2}, {1 + margin.x() / 2, -margin.y() / 2},
						{1 + margin.x() / 2, 1 + margin.y() / 2}, {-margin.x() / 2, -margin.y() / 2}};
					double zMin = std::numeric_limits<double>::infinity();
					double zMax = -zMin;
					for (size_t q = 0; q < batch.size(); ++q)
					{
						const double depth = GeometryUtils::sourceToDetectorDistance(x, batch[q]);
						for (const Eigen::Vector2d& p : corners)
						{
							Eigen::Vector3d source, point;
							if (!ProjectiveGeometry::reproject(matrices[q], p, depth, source, point))
								throw std::runtime_error("A projection of the batch has no finite source");
							for (const Eigen::Vector3d& v : {source, point})
							{
								const double z = volumeWorld.imageToPixel(v).z();
								zMin = std::min(zMin, z);
								zMax = std::max(zMax, z);
							}
						}
					}
					region = GL::ImageProgram::Cuboid(Eigen::Vector3i(0, 0, int(std::floor(zMin))),
						Eigen::Vector3i(targetDesc.width, targetDesc.height, int(std::ceil(zMax))));
				}

				std::string defines = GL::ImageProgram::genericSamplerDefine(sampler3D);
				defines += "\n#define NUMPROJ " + std::to_string(k);
				defines += "\n#define EXPRIN_NUM_IMG " + std::to_string(k);
				if (detector.cylindrical)
					defines += "\n#define CYLINDRICAL_DETECTOR";
				if (normalization.integer)
					defines += "\n#define INTEGER";
				if (accum)
					defines += "\n#define ACCUMULATE\n";
				auto* program = static_cast<GL::ImageProgram*>(m_backwardPrograms->getProgram(slots, defines));

				program->enable();
				const ImageDescriptor& first = x.get(batch.front())->descriptor();
				program->setArgument("_halfPixel", Eigen::Vector2f(0.5f / float(first.width), 0.5f / float(first.height)));
				program->setArgument("_matrices", matrices);
				program->setArgument("_vbox", targetGl.extent());
				program->setArgument("_spacing", targetGl.spacing());
				program->setArgument("fadeOff", fade);
				setNormalization(*program, normalization);
				if (detector.cylindrical)
				{
					std::vector<Eigen::Vector2f> offsets, principalPoints;
					std::vector<float> radii, ratios;
					for (size_t q = 0; q < batch.size(); ++q)
					{
						const CylinderValues c = cylinderValues(detector, x, batch[q], matrices[q]);
						offsets.push_back(c.offset);
						radii.push_back(c.radius);
						principalPoints.push_back(c.principalPoint);
						ratios.push_back(c.verticalRatio);
					}
					program->setArgument("_offsetsCurvature", offsets);
					program->setArgument("_radiiCurvature", radii);
					program->setArgument("_principalPoints", principalPoints);
					program->setArgument("_detVerRatios", ratios);
				}
				if (accum)
				{
					bindUnit(accumUnit, *accum, accumSampler);
					program->setArgument("_accum", accumUnit);
				}
				if (deformIn)
				{
					setDetectorPlacement(*program, *x.get(-1));
					deformIn->setIncludeArguments(*program, *x.get(-1), "deformIn");
				}
				bindIncludes(*program, {slots[1]});
				if (deformOut)
				{
					program->setArgument("_volumeToWorld", volumeToWorld);
					program->setArgument("_worldToVolume", Eigen::Matrix4d(volumeToWorld.inverse()));
					deformOut->setIncludeArguments(*program, *y.get(-1), "deformOut");
				}
				bindIncludes(*program, {slots[3], slots[4], slots[5]});
				GL::Debug::checkAndThrow(true, nullptr, -1);
				program->compute(*drawInto, region);
				slots[4] = nullptr;
				slots[5] = nullptr;
				if (accum)
					unbindUnit(accumUnit);
				program->unbindImages(true);
				program->disable();
				if (sum && !last)
				{
					// Carry the slab's new partial sums over into the sum texture.
					Eigen::Vector3i lo, hi;
					if (region.clamped(Eigen::Vector3i(targetDesc.width, targetDesc.height, targetDesc.slices), lo, hi))
						glCopyImageSubData(drawInto->id(), drawInto->target(), 0, lo.x(), lo.y(), lo.z(), sum->id(), sum->target(), 0, lo.x(),
							lo.y(), lo.z(), hi.x() - lo.x() + 1, hi.y() - lo.y() + 1, hi.z() - lo.z() + 1);
				}

				if (budget)
				{
					if (b == 0)
					{
						glFinish();
						counter = 0;
						batchTime = timer.getPassedMsAndReset();
					}
					else if (double(counter) * batchTime > *budget)
					{
						glFinish();
						counter = 0;
						timer.reset();
					}
					else
						++counter;
				}
			}
			slots[3] = nullptr;
			target.setDirtyGl();
			glFinish();
		}
		if (work.result)
			finish(y, *work.result, update, work.updateInclude != nullptr);
		glFinish();
	}
}
